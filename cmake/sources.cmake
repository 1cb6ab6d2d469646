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

# The admin tool's machinery, which tests and fuzz targets link on their
# own: a folder per concern, each building only on the folders listed
# before it (scripts/check-layers.sh holds the order).
set(prisoner_admin_sources
  # base: how the tool reports (a long list too), the register's own
  # steps, the files it writes and where, progress, the register's
  # identity, the register written under the session lock, text in columns
  admin/base/destination.cpp
  admin/base/messages.cpp
  admin/base/output.cpp
  admin/base/progress.cpp
  admin/base/register_files.cpp
  admin/base/register_identity.cpp
  admin/base/register_writer.cpp
  admin/base/table_text.cpp
  # time: dates in the records' text, instants of the history
  admin/time/days.cpp
  admin/time/instants.cpp
  # ids: the IDs as keys, import's set and check's groups
  admin/ids/id_groups.cpp
  # compare: the diff engine and the records' digests
  admin/compare/record_digests.cpp
  admin/compare/record_digests_avx2.cpp
  admin/compare/register_diff.cpp
  # exchange: the formats read and written, the export's writers, the
  # import's rows and their merge, the text of a change
  admin/exchange/change_text.cpp
  admin/exchange/csv.cpp
  admin/exchange/export_sql.cpp
  admin/exchange/export_sqlite.cpp
  admin/exchange/export_text.cpp
  admin/exchange/import_merge.cpp
  admin/exchange/import_rows.cpp
  admin/exchange/input_buffer.cpp
  admin/exchange/json.cpp
  admin/exchange/record_text.cpp
  admin/exchange/text_encoding.cpp
  # search: find's scan and its folding
  admin/search/find_scan.cpp
  # history: the history database, the watcher
  admin/history/history.cpp
  admin/history/history_watcher.cpp
  admin/history/sqlite_db.cpp
  # checking: check's screening pass, the register's checker, files that
  # are no register
  admin/checking/foreign_file.cpp
  admin/checking/register_checker.cpp
  admin/checking/screening_pass.cpp
  # sites: PostgreSQL, a site's rows, sync's copies, the mirror
  admin/sites/export_postgresql.cpp
  admin/sites/postgresql_client.cpp
  admin/sites/sent_copy.cpp
  admin/sites/site_mirror.cpp
  admin/sites/site_rows.cpp
  admin/sites/site_table.cpp
  # reports: the reports' pass, their groups and renderers
  admin/reports/report_engine.cpp
  admin/reports/report_groups.cpp
  admin/reports/report_render.cpp
)

# The admin tool itself, at the top of src/admin: its command table, one
# file per command, and what several commands' options share (--as-of,
# which four of them take, and options.cpp); a library of its own, which
# the program's entry (admin/program.cpp) and the power-cut test link.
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
# processor has it (compare/record_digests.cpp asks).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set_source_files_properties(${prisoner_source_dir}/admin/compare/record_digests_avx2.cpp
                              PROPERTIES COMPILE_OPTIONS -mavx2)
endif()
