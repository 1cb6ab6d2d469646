// The ways the records file is read and written: the scan, the add, the
// rewrite in place and the replacement, also with the disk failing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "failing_calls.hpp"
#include "record.hpp"
#include "storage.hpp"
#include "register_image.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using register_image::bytes_of;
using register_image::make_record;
using register_image::records;

// Each test runs in a fresh register directory of its own.
class RecordsFile : public testing::Test {
protected:
    // Names used below, such as "real", "victim" and ".", are relative, so this has to run before
    // a test touches a file.
    void SetUp() override { dir.enter(); }

    static void write_register(const std::string& bytes, mode_t mode = 0600) {
        write_file(records_file_name, bytes, mode);
    }
    static std::string read_register() { return read_file(records_file_name); }
    // Opens the file afresh and scans it to the end. A failed open is reported as a test failure
    // and gives an empty list, so the optional is not dereferenced.
    static std::vector<std::string> scanned_ids() {
        auto file = open_records_for_reading();
        EXPECT_TRUE(file.has_value());
        std::vector<std::string> ids;
        if (!file) return ids;
        record_scanner scan(*file);
        while (const rcrd* r = scan.next()) ids.emplace_back(stored_id(*r));
        return ids;
    }

    scratch_dir dir;
};

TEST_F(RecordsFile, ScanStopsAtTheLastWholeRecord) {
    // A tail of 0, 1 or 385 bytes after three records must give the same three IDs. The tail has
    // to stay shorter than a record, or its z bytes would be scanned as a fourth.
    for (int extra : {0, 1, 385}) {
        SCOPED_TRACE(extra);
        write_register(records(3) + std::string(extra, 'z'));
        EXPECT_EQ(scanned_ids(), (std::vector<std::string>{"P0", "P1", "P2"}));
    }
    // An empty file still opens for reading; it yields no records rather than an error.
    write_register("");
    EXPECT_TRUE(scanned_ids().empty());
}

TEST_F(RecordsFile, ScanCrossesManyReadsInOrder) {
    const int count = 10007;  // more than two reads' worth, not a round number
    write_register(records(count));
    auto ids = scanned_ids();
    // Stops the test on a wrong count, because the lines below index into the list and take its
    // last element.
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(count));
    // The samples are 0, 997 and so on up to 9970. The last record, 10006, is not among them and
    // gets its own check.
    for (int i = 0; i < count; i += 997) EXPECT_EQ(ids[i], "P" + std::to_string(i));
    EXPECT_EQ(ids.back(), "P" + std::to_string(count - 1));
}

// A stretch of the file, as check's parts read it: exactly its records.
TEST_F(RecordsFile, ScanOfAStretchHandsOutItsRecordsOnly) {
    write_register(records(5000) + "piece");
    auto file = open_records_for_reading();
    ASSERT_TRUE(file);
    struct {
        // The first three stretches adjoin and together cover all 5000 records; {3, 4} holds a
        // single record and {100, 100} none.
        std::size_t from, to;  // record numbers from 0
    } stretches[] = {{0, 2048}, {2048, 4096}, {4096, 5000}, {3, 4}, {100, 100}};
    for (const auto& stretch : stretches) {
        SCOPED_TRACE(std::to_string(stretch.from) + " to " + std::to_string(stretch.to));
        record_scanner scan(*file, static_cast<off_t>(stretch.from * record_size),
                            static_cast<off_t>(stretch.to * record_size));
        // This is both the number expected in the next ID and the count. It starts at the
        // stretch's first record and reaches its end only if no record was missed or added; for
        // {100, 100} the loop body does not run and it stays 100.
        std::size_t next = stretch.from;
        for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
            for (const rcrd& r : run) EXPECT_EQ(stored_id(r), "P" + std::to_string(next++));
        }
        EXPECT_EQ(next, stretch.to);
        // The length is measured from the start of the file, not of the stretch: for {3, 4} it is
        // four records, not one.
        EXPECT_EQ(scan.whole_length(), static_cast<off_t>(stretch.to * record_size));
        EXPECT_FALSE(scan.error());
    }
}

// A part of the file: its records only, whatever the reads' size, and
// an end past the file's stopping at its last whole record.
TEST_F(RecordsFile, ScanOfAPartHandsOutThatPartOnly) {
    const int count = 10007;
    write_register(records(count) + "zz");
    auto file = open_records_for_reading();
    ASSERT_TRUE(file.has_value());
    // Both factors are widened before the multiplication, so the product is an off_t like the
    // offsets it is compared with.
    const auto at = [](int record) { return static_cast<off_t>(record) * static_cast<off_t>(record_size); };
    for (const auto& [from, to] : std::vector<std::pair<int, int>>{{0, 1}, {3, 5000}, {4999, 10007}, {10000, 20000}, {7, 7}}) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        record_scanner scan(*file, at(from), at(to));
        std::vector<std::string> ids;
        for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
            for (const rcrd& r : run) ids.emplace_back(stored_id(r));
        }
        // For {10000, 20000} this gives 10007, so seven records are expected, P10000 to P10006,
        // and the scan's length must end before the "zz".
        const int last = std::min(to, count);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(last - from));
        // The part {7, 7} hands out nothing, and front() and back() of an empty vector are
        // undefined.
        if (!ids.empty()) {
            EXPECT_EQ(ids.front(), "P" + std::to_string(from));
            EXPECT_EQ(ids.back(), "P" + std::to_string(last - 1));
        }
        EXPECT_EQ(scan.whole_length(), at(last));
        EXPECT_FALSE(scan.error().has_value());
    }
}

TEST_F(RecordsFile, ReadingRefusesAbsentDirectoryOrLink) {
    // The name goes through three states in turn: absent, a directory, then a symbolic link. An
    // open that fails returns an empty optional.
    EXPECT_FALSE(open_records_for_reading());
    fs::create_directory(records_file_name);
    EXPECT_FALSE(open_records_for_reading());
    EXPECT_FALSE(open_records_for_adding());
    fs::remove(records_file_name);
    write_register(records(1));
    fs::rename(records_file_name, "real");
    // The link leads to a sound register of one record, so a refusal can come only from the link
    // itself, not from what it points to.
    fs::create_symlink("real", records_file_name);
    EXPECT_FALSE(open_records_for_reading());
    EXPECT_FALSE(open_records_for_editing());
}

TEST_F(RecordsFile, AddingCreatesANewFileWithOwnerOnlyMode) {
    // With no umask bits set, the mode passed at creation reaches the file unchanged, so the 0600
    // found below must come from the open. The umask belongs to the whole process, hence it is set
    // again before an assertion can leave the test.
    umask(0);
    auto file = open_records_for_adding();
    umask(022);
    ASSERT_TRUE(file);
    EXPECT_EQ(file_mode(records_file_name), 0600);
}

TEST_F(RecordsFile, AddingNeverChangesAnExistingFile) {
    // The mode differs from the 0600 a new file gets, so an open that reset the mode of an
    // existing file would show.
    write_register(records(2), 0640);
    auto file = open_records_for_adding();
    ASSERT_TRUE(file);
    file->close();
    EXPECT_EQ(read_register(), records(2));
    EXPECT_EQ(file_mode(records_file_name), 0640);
}

TEST_F(RecordsFile, AppendCutsATrailingPieceSoRecordsStayAligned) {
    write_register(records(2) + "piece");
    auto file = open_records_for_adding();
    ASSERT_TRUE(file);
    record_scanner scan(*file);
    // The scan has to reach the end first: its whole length is then two records, the offset where
    // "piece" begins and where the added record must go.
    while (scan.next()) {}
    rcrd added = make_record("NEW", "New Name");
    // These calls return an error when they fail and nothing when they succeed, so ASSERT_FALSE
    // here means success.
    ASSERT_FALSE(append_record(*file, scan.whole_length(), added));
    EXPECT_EQ(read_register(), records(2) + bytes_of(added));
}

TEST_F(RecordsFile, FailedAppendLeavesTheFileAsItWas) {
    struct {
        const char* name;
        void (*inject)();
    } faults[] = {
        {"pwrite fails", [] { sys.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
             errno = ENOSPC;
             return -1;
         }; }},
        {"pwrite writes half, then fails", [] {
             sys.pwrite = [](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
                 // A lambda turned into a plain function pointer can capture nothing, so what it
                 // remembers between calls has to be static.
                 static bool wrote = false;
                 if (!wrote) {
                     wrote = true;
                     // A short count is a success for pwrite, so the append has to go on with the
                     // rest. That next call fails, with half a record already past the old end
                     // that must be cut off again.
                     return ::pwrite(fd, b, n / 2, o);
                 }
                 errno = EIO;
                 return -1;
             };
         }},
        {"fsync fails", failing_calls::fsync_fails},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        write_register(records(2));
        auto file = open_records_for_adding();
        ASSERT_TRUE(file);
        // The fault is set after the open, so it is the append that meets it.
        fault.inject();
        auto error = append_record(*file, off_t(2 * record_size), make_record("NEW", "x"));
        // The real calls come back before the assertions; otherwise an early exit would leave the
        // failing ones in place for later tests.
        sys = real_file_calls;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->file, records_file_name);
        EXPECT_EQ(read_register(), records(2));
    }
}

TEST_F(RecordsFile, RewriteChangesOnlyThatRecord) {
    write_register(records(3));
    auto file = open_records_for_editing();
    ASSERT_TRUE(file);
    // This must equal the stored record byte for byte, since it is what a failed rewrite puts
    // back. The offset of one record below addresses the second record, P1.
    rcrd old = make_record("P1", "Name 1");
    rcrd changed = make_record("P1", "Changed");
    rcrd back{};
    ASSERT_FALSE(rewrite_record(*file, off_t(record_size), changed, old, back));
    EXPECT_EQ(bytes_of(back), bytes_of(changed));
    std::string expected = records(3);
    expected.replace(record_size, record_size, bytes_of(changed));
    EXPECT_EQ(read_register(), expected);
}

TEST_F(RecordsFile, FailedRewritePutsTheOldBytesBack) {
    write_register(records(3));
    auto file = open_records_for_editing();
    ASSERT_TRUE(file);
    // The new bytes land half-way, then the disk fails; putting the old
    // record back works.
    sys.pwrite = [](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
        // Calls 1 and 2 belong to the new record, which is left half written; from call 3 on, the
        // writes are those that restore the old one.
        static int calls = 0;
        if (++calls == 1) return ::pwrite(fd, b, n / 2, o);
        if (calls == 2) {
            errno = EIO;
            return -1;
        }
        return ::pwrite(fd, b, n, o);
    };
    rcrd back{};
    auto error = rewrite_record(*file, off_t(record_size), make_record("P1", "Changed"),
                                make_record("P1", "Name 1"), back);
    sys = real_file_calls;
    // The rewrite still reports its error, even though the old bytes were put back successfully.
    EXPECT_TRUE(error);
    EXPECT_EQ(read_register(), records(3));
}

// A file system that cannot copy in the kernel.
void refuse_kernel_copies() {
    // EXDEV is what copy_file_range gives for files it cannot copy between. The replacement must
    // then go through a buffer and succeed, unlike with ENOSPC, which has to end it.
    sys.copy_range = [](int, off_t*, int, off_t*, std::size_t, unsigned) -> ssize_t {
        errno = EXDEV;
        return -1;
    };
}

// The same with the kernel copying and with the copy through a buffer,
// over more than one read of the scan, and in a register large enough to
// be searched in parts side by side (the ID in the first part and the
// last); a trailing piece is no record and is not kept.
TEST_F(RecordsFile, ReplacementKeepsOrderDropsEveryMatchAndKeepsTheMode) {
    for (int middle : {3000, 140000}) {
        std::string bytes = records(2, "A") + bytes_of(make_record("TWIN", "first")) +
                            records(middle, "B") + bytes_of(make_record("TWIN", "second")) +
                            bytes_of(make_record("twin", "other case")) + records(2, "C") + "xyz";
        std::vector<std::string> kept{"A0", "A1"};
        for (int i = 0; i < middle; ++i) kept.push_back("B" + std::to_string(i));
        // IDs are compared with their case, so "twin" stays while both "TWIN" records go. With
        // 3000 in the middle, 3007 records go in and 3005 remain.
        kept.insert(kept.end(), {"twin", "C0", "C1"});
        for (bool in_kernel : {true, false}) {
            SCOPED_TRACE(std::to_string(middle) + (in_kernel ? ", copied by the kernel" : ", copied through a buffer"));
            // Written anew for each way of copying, because the pass before has replaced the
            // register.
            write_register(bytes, 0640);
            {
                // The inner block destroys the replacement before the checks, so they also show
                // that its end does not take away the file it has put in place.
                auto file = open_records_for_reading();
                ASSERT_TRUE(file);
                auto temp = replacement_file::create(*file);
                ASSERT_TRUE(temp);
                if (!in_kernel) refuse_kernel_copies();
                ASSERT_FALSE(temp->copy_all_but(*file, "TWIN"));
                sys = real_file_calls;
                EXPECT_EQ(temp->left_out(), 2u);
                ASSERT_FALSE(temp->replace_records());
            }
            EXPECT_EQ(scanned_ids(), kept);
            EXPECT_EQ(fs::file_size(records_file_name), kept.size() * record_size);
            EXPECT_FALSE(fs::exists(temp_file_name));
            EXPECT_EQ(file_mode(records_file_name), 0640);
        }
    }
}

TEST_F(RecordsFile, ReplacementOfAnIdNoRecordHasCopiesNothing) {
    for (int count : {3000, 140000}) {
        SCOPED_TRACE(count);
        write_register(records(count));
        auto file = open_records_for_reading();
        auto temp = replacement_file::create(*file);
        ASSERT_TRUE(temp);
        // The register has "P1" but no "p1". With nothing left out there is no reason to replace,
        // so the temporary file must still be empty.
        ASSERT_FALSE(temp->copy_all_but(*file, "p1"));
        EXPECT_EQ(temp->left_out(), 0u);
        EXPECT_EQ(fs::file_size(temp_file_name), 0u);
    }
}

TEST_F(RecordsFile, ReplacementOfTheOnlyRecordLeavesAnEmptyFile) {
    write_register(records(1));
    auto file = open_records_for_reading();
    auto temp = replacement_file::create(*file);
    ASSERT_TRUE(temp);
    ASSERT_FALSE(temp->copy_all_but(*file, "P0"));
    ASSERT_FALSE(temp->replace_records());
    // Dropping the last record leaves a register of length zero, not a missing file.
    EXPECT_TRUE(fs::exists(records_file_name));
    EXPECT_EQ(fs::file_size(records_file_name), 0u);
}

TEST_F(RecordsFile, ReplacementNeverWritesThroughAPlantedLink) {
    write_register(records(2));
    write_file("victim", "keep me");
    // The temporary name is already taken by a link to another file. Creation must succeed all the
    // same without following it, or the records would end up in "victim".
    fs::create_symlink("victim", temp_file_name);
    auto file = open_records_for_reading();
    auto temp = replacement_file::create(*file);
    ASSERT_TRUE(temp);
    ASSERT_FALSE(temp->copy_all_but(*file, "P0"));
    ASSERT_FALSE(temp->replace_records());
    EXPECT_EQ(read_file("victim"), "keep me");
    EXPECT_EQ(scanned_ids(), (std::vector<std::string>{"P1"}));
}

TEST_F(RecordsFile, FailedReplacementRemovesTempAndKeepsTheRegister) {
    struct {
        const char* name;
        void (*inject)();
    } faults[] = {
        {"copy", [] { sys.copy_range = [](int, off_t*, int, off_t*, std::size_t, unsigned) -> ssize_t {
             errno = ENOSPC;
             return -1;
         }; }},
        {"write of a copy through a buffer", [] {
             refuse_kernel_copies();
             failing_calls::disk_full_at_write();
         }},
        {"fsync", failing_calls::fsync_fails},
        {"rename", [] { sys.rename = [](const char*, const char*) { errno = EIO; return -1; }; }},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        write_register(records(5000));
        {
            auto file = open_records_for_reading();
            auto temp = replacement_file::create(*file);
            ASSERT_TRUE(temp);
            // Set after creation, so the temporary file already exists when the fault strikes and
            // there is something to clean up.
            fault.inject();
            auto error = temp->copy_all_but(*file, "P3");
            // Some faults strike while copying and others only while the register is replaced, so
            // the second step runs if the first gave no error, and either may supply it.
            if (!error) error = temp->replace_records();
            sys = real_file_calls;
            EXPECT_TRUE(error);
        }
        // By now the replacement has gone out of scope, and its temporary file must have gone with
        // it.
        EXPECT_FALSE(fs::exists(temp_file_name));
        EXPECT_EQ(read_register(), records(5000));
    }
}

// A replacement may start with no name: nothing is left of it unless it
// is named, and once named it takes the target's place as any other.
TEST_F(RecordsFile, AnUnnamedReplacementLeavesNothingUntilNamed) {
    // Lists the whole working directory, so a stray file under an unexpected name, "fallback"
    // included, makes the comparisons fail.
    auto entries = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename());
        return names;
    };
    write_register(records(1));
    io_error error;
    {
        auto dropped = durable_replacement::create_unnamed(records_file_name, "fallback", 0600, error);
        ASSERT_TRUE(dropped) << error.message();
        ASSERT_FALSE(dropped->write(records(3)));
        // Even while open and holding three records, the unnamed file must not appear in the
        // directory.
        EXPECT_EQ(entries(), std::vector<std::string>{records_file_name});
    }
    EXPECT_EQ(entries(), std::vector<std::string>{records_file_name});

    // The name wanted below is already in use, so naming the replacement has to displace this
    // leftover instead of failing on it.
    write_file(temp_file_name, "left by a crash");
    auto kept = durable_replacement::create_unnamed(records_file_name, "fallback", 0600, error);
    ASSERT_TRUE(kept) << error.message();
    ASSERT_FALSE(kept->write(records(2)));
    // Naming comes after the write and before the commit. It also sets the mode, 0640 here in
    // place of the 0600 given at creation.
    ASSERT_FALSE(kept->name(temp_file_name, 0640));
    EXPECT_EQ(read_file(temp_file_name), records(2));
    EXPECT_EQ(file_mode(temp_file_name), 0640);
    // The commit moves the named file onto the register, so the temporary name disappears and a
    // single entry remains.
    ASSERT_FALSE(kept->commit());
    EXPECT_EQ(read_register(), records(2));
    EXPECT_EQ(entries(), std::vector<std::string>{records_file_name});
}

}  // namespace
