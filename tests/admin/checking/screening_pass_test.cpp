// check's pass on its own: how it is shared out, and that parts side by
// side find what one pass would, in record order, also when a part fails.
#include "checking/screening_pass.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "register_image.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace register_image;

constexpr std::size_t run = record_scanner::run_records;

TEST(CheckPass, PlanGivesEachProcessorAPartOfWholeRunsOnlyOnALargeRegister) {
    struct {
        std::size_t records, processors, parts, part_records;
    } cases[] = {
        {0, 8, 1, run},
        {50000, 8, 1, 25 * run},           // fewer than 16 runs a part: one part
        {32 * run, 8, 2, 16 * run},
        {1000000, 15, 8, 62 * run},        // at most eight
        {1000000, 2, 2, 245 * run},
        {1000000, 1, 1, 489 * run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.processors) +
                     " processors");
        const pass_plan plan = pass_plan::for_records(c.records, c.processors);
        EXPECT_EQ(plan.parts, c.parts);
        EXPECT_EQ(plan.part_records, c.part_records);
    }
}

class Pass : public testing::Test {
protected:
    void SetUp() override { dir.enter(); }

    // The register: records P0, P1, ... with, at the given numbers (from
    // 1), a field without its NUL or an empty ID, and the ID of record 10
    // again in the last record.
    void plant(std::size_t count, const std::vector<std::size_t>& unended,
               const std::vector<std::size_t>& empty_ids) {
        std::string bytes = records(static_cast<int>(count) - 1);
        bytes += bytes_of(make_record("P9", "twin of record 10"));
        for (std::size_t number : unended) {
            bytes.replace((number - 1) * record_size + 10, 30, std::string(30, 'N'));
        }
        for (std::size_t number : empty_ids) bytes[(number - 1) * record_size] = '\0';
        write_file(records_file_name, bytes);
        size = static_cast<off_t>(bytes.size());
        file = open_records_for_reading();
        ASSERT_TRUE(file);
    }

    pass_found pass(const pass_plan& plan, id_collector& ids) const {
        return pass_over(*file, size, plan, ids);
    }

    scratch_dir dir;
    std::optional<unique_file> file;
    off_t size = 0;
};

// Three parts of one run each, the last shorter; problems on both sides of
// each boundary.
constexpr pass_plan three_parts{3, run};
constexpr std::size_t three_parts_records = 2 * run + 900;

TEST_F(Pass, PartsFindEveryProblemInRecordOrderAndTheIdsAcrossThem) {
    plant(three_parts_records, {2, run, 2 * run + 1, three_parts_records - 1}, {run + 1, 3});
    id_collector ids(three_parts_records, three_parts.parts, three_parts.part_records);
    pass_found found = pass(three_parts, ids);
    EXPECT_FALSE(found.failed);
    EXPECT_EQ(found.records, three_parts_records);
    EXPECT_EQ(found.with_problems,
              (std::vector<std::uint32_t>{2, 3, run, run + 1, 2 * run + 1, three_parts_records - 1}));
    EXPECT_EQ(ids.alike_pairs(2), (record_pairs{{10, three_parts_records}}));
}

TEST_F(Pass, FailingPartKeepsWhatCameBeforeIt) {
    plant(three_parts_records, {5, run + 5, 2 * run + 5}, {});
    // Every read in the second part fails, from any of the threads.
    sys.pread = [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        const off_t part_bytes = static_cast<off_t>(run * record_size);
        if (offset >= part_bytes && offset < 2 * part_bytes) {
            errno = EIO;
            return -1;
        }
        return real_file_calls.pread(fd, buf, count, offset);
    };
    id_collector ids(three_parts_records, three_parts.parts, three_parts.part_records);
    pass_found found = pass(three_parts, ids);
    sys = real_file_calls;
    ASSERT_TRUE(found.failed);
    EXPECT_EQ(found.failed->sentence, "cannot read filename: Input/output error");
    EXPECT_EQ(found.with_problems, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(found.records, run);
}

TEST_F(Pass, FileShorterThanTheSnapshotSaidIsAFailure) {
    plant(three_parts_records, {}, {});
    size += 10 * record_size;  // as if cut short after the snapshot's size was taken
    id_collector ids(three_parts_records + 10, three_parts.parts, three_parts.part_records);
    pass_found found = pass(three_parts, ids);
    ASSERT_TRUE(found.failed);
    EXPECT_EQ(found.failed->sentence,
              "filename became shorter while it was read: it held " + std::to_string(size) +
                  " bytes, and the read ended at byte " +
                  std::to_string(three_parts_records * record_size));
    EXPECT_EQ(found.records, three_parts_records);
}

}  // namespace
