# Every source file of the programs, in one place: the main build
# (CMakeLists.txt) and the fuzz build (fuzz/CMakeLists.txt) both include
# this file, so a new file is named here and nowhere else. The lists hold
# full paths, since the two builds start from different directories.

get_filename_component(prisoner_source_dir ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)

# The shared code: the record layout, text, the terminal, the register
# file, the mark of who is changing it, the login, and the menu's screens
# and operations (which the tests drive in-process).
set(prisoner_core_sources
  record.cpp
  text.cpp
  console.cpp
  field_input.cpp
  storage.cpp
  register_directory.cpp
  author_mark.cpp
  login.cpp
  menu/screens.cpp
  menu/operations.cpp
)

# The admin tool's machinery (formats, output and the destination rules,
# find's scan, check's pass, ID groups and the check itself, import's rows
# and their merge with the register, the diff engine, dates and the
# reports' pass and renderers), which tests and fuzz targets link on their
# own.
set(prisoner_admin_sources
  admin/change_text.cpp
  admin/check_pass.cpp
  admin/csv.cpp
  admin/dates.cpp
  admin/destination.cpp
  admin/export_postgresql.cpp
  admin/export_sql.cpp
  admin/export_sqlite.cpp
  admin/export_text.cpp
  admin/foreign_file.cpp
  admin/find_scan.cpp
  admin/history.cpp
  admin/history_watcher.cpp
  admin/id_groups.cpp
  admin/import_merge.cpp
  admin/import_rows.cpp
  admin/input_buffer.cpp
  admin/json.cpp
  admin/messages.cpp
  admin/output.cpp
  admin/postgresql_client.cpp
  admin/progress.cpp
  admin/record_digests.cpp
  admin/record_digests_avx2.cpp
  admin/record_text.cpp
  admin/register_check.cpp
  admin/register_identity.cpp
  admin/register_diff.cpp
  admin/register_files.cpp
  admin/report_engine.cpp
  admin/report_groups.cpp
  admin/report_render.cpp
  admin/sent_copy.cpp
  admin/site_mirror.cpp
  admin/site_rows.cpp
  admin/site_table.cpp
  admin/sqlite_db.cpp
  admin/text_encoding.cpp
  admin/times.cpp
)

# The admin tool itself: its command table, one file per command, and
# --as-of, which four of them take; a library of its own, which the
# program's entry (admin/program.cpp) and the power-cut test link.
set(prisoner_admin_tool_sources
  admin/main.cpp
  admin/as_of.cpp
  admin/options.cpp
  admin/check.cpp
  admin/find.cpp
  admin/backup.cpp
  admin/restore.cpp
  admin/diff.cpp
  admin/export.cpp
  admin/import.cpp
  admin/report.cpp
  admin/sync.cpp
  admin/watch.cpp
  admin/log.cpp
  admin/history_prune.cpp
)

set(prisoner_admin_program_sources admin/program.cpp)
set(prisoner_menu_sources menu/main.cpp)
set(prisoner_passwd_sources passwd.cpp)

foreach(list IN ITEMS core admin admin_tool admin_program menu passwd)
  list(TRANSFORM prisoner_${list}_sources PREPEND ${prisoner_source_dir}/)
endforeach()

# The records' digests with AVX2 are built for it; they run only where the
# processor has it (record_digests.cpp asks).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set_source_files_properties(${prisoner_source_dir}/admin/record_digests_avx2.cpp
                              PROPERTIES COMPILE_OPTIONS -mavx2)
endif()
