// A history recorded step by step by the watcher's machinery in the
// working directory (no inotify, nothing to wait for): each register given
// becomes `filename` and then a step. What the tests of log, prune and
// progress share; they link prisoner_admin.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/register_identity.hpp"
#include "history/history_watcher.hpp"
#include "scratch_dir.hpp"
#include "time/instants.hpp"

struct recorded_step {
    std::uint64_t number;
    micro_time time;
    std::string bytes;  // the register after it
    // TIME naming the step's own microsecond, as --as-of and --before take it.
    std::string time_text() const { return utc_text_to_the_microsecond(time); }
};

// The register directory's identity, made as the tool makes it: the one
// the histories recorded here name.
inline std::string this_registers_identity() {
    auto made = register_identity();
    if (!made) ADD_FAILURE() << made.why().sentence;
    return made ? *made : std::string();
}

// The steps of `registers`, one each, into history.db of the working
// directory; the history is closed again before this returns.
inline std::vector<recorded_step> record_history(const std::vector<std::string>& registers) {
    std::vector<recorded_step> steps;
    auto opened = history::open_for_recording(history_file_name, this_registers_identity(), [](std::string_view) {});
    if (!opened) {
        ADD_FAILURE() << opened.why().sentence;
        return steps;
    }
    history_watcher watcher(*opened);
    if (auto failed = watcher.load()) ADD_FAILURE() << failed->sentence;
    for (const std::string& bytes : registers) {
        write_file("filename", bytes);
        auto step = watcher.record_step(step_kind::change);
        if (!step || !*step) {
            ADD_FAILURE() << "no step recorded: " << (step ? "nothing changed" : step.why().sentence);
            return steps;
        }
        steps.push_back({(*step)->number, (*step)->time, bytes});
    }
    return steps;
}
