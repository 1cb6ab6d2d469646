/*
 * Records a program's file calls in a forked child, then replays the log against an in-memory
 * model of the disk to build the states a crash could leave. record_run() collects the tree before
 * the run, the log, the written bytes and the output. each_crash() turns that first tree into
 * numbered nodes, feeds in the log call by call and, at chosen moments, applies combinations of
 * the pending changes to a copy of the durable nodes. Each new pair of tree and output goes to the
 * caller's check. The model keeps references and views into the recorded_run, which must outlive
 * it.
 */
#include "power_cut.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace power_cut {

// ---------------------------------------------------------------------------
// Trees

std::set<std::string> tree::names_in(const std::string& dir, std::string_view prefix) const {
    std::set<std::string> found;
    const std::string start = dir.empty() ? std::string(prefix) : dir + "/" + std::string(prefix);
    // The map is sorted, so the paths that begin with `start` stand together from lower_bound on.
    // With dir "a" and prefix "b", "a/b1" is found, while "a/b/c" leaves the rest "b/c" and is
    // skipped as lying deeper. The results are whole paths from the root, not bare names.
    for (auto it = files.lower_bound(start); it != files.end() && it->first.starts_with(start); ++it) {
        const std::string rest = it->first.substr(dir.empty() ? 0 : dir.size() + 1);
        if (rest.find('/') == std::string::npos) found.insert(it->first);
    }
    return found;
}

tree read_tree(const fs::path& root) {
    tree t;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(item.path(), root).string();
        // lstat, not stat: a symbolic link is judged as itself and left out, not taken for the
        // file it points to.
        struct stat st {};
        if (lstat(item.path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            t.directories.insert(path);
        } else if (S_ISREG(st.st_mode)) {
            t.files[path] = read_file(item.path());
        } else {
            continue;
        }
        // Two names of one file get the same inode here, which is how disk's constructor later
        // joins them into one node.
        t.inodes[path] = st.st_ino;
    }
    return t;
}

// Inodes are not carried over: two names of one file come out as two separate files with equal
// bytes.
void write_tree(const tree& t, const fs::path& root) {
    for (const std::string& dir : t.directories) fs::create_directories(root / dir);
    for (const auto& [path, bytes] : t.files) write_file(root / path, bytes);
}

// ---------------------------------------------------------------------------
// A recorded run

bool recorded_run::exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

namespace {

// Lives in a mapping shared by parent and child. No constructor runs on it; it starts as the zero
// bytes of a fresh anonymous mapping.
struct shared_record {
    file_call_log::log calls;
    file_call_log::byte_store bytes;
};

}  // namespace

recorded_run record_run(const fs::path& root, const std::string& work, const std::function<int()>& body,
                        std::string_view input) {
    recorded_run run;
    run.before = read_tree(root);
    struct stat st {};
    if (stat(root.c_str(), &st) == 0) run.root = st.st_ino;
    const fs::path dir = root / work;
    // Beside the root, not in it, so that neither file turns up in the trees read before and
    // after: a root named "reg" gives "reg.input" and "reg.output" next to it.
    const fs::path input_file = root.parent_path() / (root.filename().string() + ".input");
    const fs::path output_file = root.parent_path() / (root.filename().string() + ".output");
    write_file(input_file, std::string(input));
    write_file(output_file, "");
    void* memory = mmap(nullptr, sizeof(shared_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    auto* shared = static_cast<shared_record*>(memory);
    // Text still buffered in stdio would be copied by fork, and the child's own flush would then
    // write it into the recorded output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);  // a hang ends the child, and the test reports it
        const int in = ::open(input_file.c_str(), O_RDONLY);
        // One open file serves both standard output and standard error, so their texts stand in
        // the order they were written.
        const int out = ::open(output_file.c_str(), O_WRONLY | O_APPEND);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        ::close(in);
        ::close(out);
        // Started after the set-up above, so that the log begins with the body's calls.
        file_call_log::record_into(&shared->calls, &shared->bytes);
        const int status = body();
        // _exit() does not flush stdio, so buffered output would be lost without this.
        std::fflush(nullptr);
        file_call_log::stop();
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or static destructors.
        _exit(status);
    }
    waitpid(pid, &run.status, 0);
    // Copied out before munmap, since the log goes away with the mapping.
    std::memcpy(run.calls.get(), &shared->calls, sizeof shared->calls);
    run.bytes->used = shared->bytes.used;
    run.bytes->full = shared->bytes.full;
    // Copies the used part only; max() keeps a negative count from turning into a huge size.
    std::memcpy(run.bytes->bytes, shared->bytes.bytes, static_cast<std::size_t>(std::max(0L, shared->bytes.used)));
    munmap(memory, sizeof(shared_record));
    run.output = read_file(output_file);
    run.after = read_tree(root);
    fs::remove(input_file);
    fs::remove(output_file);
    return run;
}

// ---------------------------------------------------------------------------
// The disk as a power cut leaves it

namespace {

using file_call_log::entry;
using file_call_log::op;

constexpr off_t sector = 512;

// Nodes refer to each other by index in their vector, not by pointer, so copying the vector copies
// a whole disk state that can be changed on its own. Index 0 is the root.
struct node {
    bool directory = false;
    bool unknown = false;  // a file from outside the tree, whose bytes were never read
    std::string data;
    std::map<std::string, int> entries;
};

// A name set in a directory: to a node, or removed (-1).
struct assignment {
    int dir;
    std::string name;
    int target;
};

// A change not yet durable.
struct unit {
    // Decides which fields count: offset, bytes and keeps for a write, length for a truncate,
    // assignments and waiting for names. target is the changed file's node and stays -1 for names.
    enum class kind { write, truncate, names } what;
    int call;  // its entry in the log
    int target = -1;
    off_t offset = 0;
    // A view into the recorded run's byte store, not a copy.
    std::string_view bytes;
    off_t length = 0;
    std::vector<assignment> assignments;
    std::set<int> waiting;  // directories still to be synced for the names to be durable
    // For a write: how many of its bytes each choice keeps (0: lost; the
    // last: all); for others: 0 or 1.
    std::vector<std::size_t> keeps;

    std::size_t choices() const { return what == kind::write ? keeps.size() : 2; }
};

// Where a write of `n` bytes at `offset` ends its sectors, as counts of
// its bytes: every sector boundary inside it, then its end. Many sectors
// are torn at a few places only.
std::vector<std::size_t> write_keeps(off_t offset, std::size_t n) {
    std::vector<std::size_t> ends;
    // Starts at the first boundary past `offset`. 600 bytes at 500 cross 512 and 1024, which gives
    // 12 and 524, and the end adds 600. The strict < keeps a boundary that is also the end from
    // being listed twice.
    for (off_t b = (offset / sector + 1) * sector; b < offset + static_cast<off_t>(n); b += sector) {
        ends.push_back(static_cast<std::size_t>(b - offset));
    }
    ends.push_back(n);
    std::vector<std::size_t> keeps{0};
    if (ends.size() <= 8) {
        keeps.insert(keeps.end(), ends.begin(), ends.end());
    } else {
        // With nine or more ends these five indexes differ and rise. 8192 bytes at 0 have 16 ends,
        // of which 512, 1024, 4608, 7680 and 8192 are taken. The last must stay the full size,
        // because the highest choice means "kept whole".
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, ends.size() / 2, ends.size() - 2, ends.size() - 1}) {
            keeps.push_back(ends[i]);
        }
    }
    return keeps;
}

void apply_write(node& n, off_t offset, std::string_view bytes) {
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    // A gap between the old end and the write reads as zeros: 2 bytes at offset 5 of a 3-byte file
    // make it 7 long, with zeros at 3 and 4.
    if (n.data.size() < end) n.data.resize(end, '\0');
    n.data.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
}

// Carries out one change on `nodes`. `choice` must be below u.choices(); for a write it is an
// index into keeps, not a count of bytes.
void apply(std::vector<node>& nodes, const unit& u, std::size_t choice) {
    if (choice == 0) return;
    switch (u.what) {
        case unit::kind::write:
            apply_write(nodes[u.target], u.offset, u.bytes.substr(0, u.keeps[choice]));
            return;
        case unit::kind::truncate:
            nodes[u.target].data.resize(static_cast<std::size_t>(u.length), '\0');
            return;
        case unit::kind::names:
            // The assignments of one unit take effect together, so a rename is not seen half done.
            // The removal comes first in a rename, so renaming a name to itself leaves it in
            // place.
            for (const assignment& a : u.assignments) {
                if (a.target < 0) {
                    nodes[a.dir].entries.erase(a.name);
                } else {
                    nodes[a.dir].entries[a.name] = a.target;
                }
            }
            return;
    }
}

std::string base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The log replayed call by call: the durable nodes and the changes
// pending over them.
class disk {
public:
    explicit disk(const recorded_run& run) : run_(run) {
        // The root takes index 0, where tree_of() starts its walk.
        nodes_.push_back(node{true, false, {}, {}});
        live_[run.root] = 0;
        // Parents before children: the paths sorted put them so.
        std::map<std::string, int> by_path{{"", 0}};
        for (const auto& [path, inode] : run.before.inodes) {
            const bool directory = run.before.directories.count(path) > 0;
            int id;
            if (auto known = live_.find(inode); known != live_.end()) {
                id = known->second;  // a second name of a file
            } else {
                id = add_node(directory, inode);
                if (!directory) nodes_[id].data = *run.before.file(path);
            }
            by_path[path] = id;
            const std::size_t slash = path.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            nodes_[by_path[parent]].entries[base_name(path)] = id;
        }
    }

    const std::vector<node>& durable() const { return nodes_; }
    const std::vector<unit>& pending() const { return pending_; }

    // Takes the entries in log order, each once. `call` is the entry's index in the log, which
    // fate_text() uses to describe a change.
    void replay(const entry& e, int call) {
        if (e.result < 0) return;
        // SQLite's index of its log in shared memory: made again from the
        // log after a crash, whatever the disk held of it.
        if (std::string_view(e.file).ends_with("-shm")) return;
        switch (e.call) {
            case op::open: opened(e, call); return;
            case op::write: wrote(e, call); return;
            case op::truncate: {
                const int target = known(e.inode);
                if (target >= 0) pending_.push_back(unit{unit::kind::truncate, call, target, 0, {}, e.position, {}, {}, {}});
                return;
            }
            case op::sync: synced(e); return;
            case op::rename:
                // One unit with two assignments: a move between directories becomes durable after
                // both have been synced, a rename within one after a single sync.
                named(call, {{e.from_directory, e.from, -1}, {e.directory, e.file, known(e.inode)}});
                return;
            case op::link: named(call, {{e.directory, e.file, known(e.inode)}}); return;
            case op::unlink: named(call, {{e.directory, e.file, -1}}); return;
            case op::mkdir: {
                // The node exists at once, but its name is still pending. If the name is lost,
                // whatever lies below the directory is missing from the tree too.
                const int made = add_node(true, e.inode);
                named(call, {{e.directory, e.file, made}});
                return;
            }
            case op::read:
            case op::close: return;
        }
    }

    // The tree the nodes hold below the root.
    static tree tree_of(const std::vector<node>& nodes) {
        tree t;
        add_below(nodes, 0, "", t, 0);
        return t;
    }

private:
    struct name_change {
        ino_t directory;
        std::string path;
        int target;
    };

    int add_node(bool directory, ino_t inode) {
        nodes_.push_back(node{directory, false, {}, {}});
        const int id = static_cast<int>(nodes_.size()) - 1;
        // The system may give a removed file's inode number to a new one. The newest node then
        // takes the number, while the old node keeps its index for names and changes that still
        // refer to it.
        if (inode != 0) live_[inode] = id;
        return id;
    }

    int known(ino_t inode) const {
        auto found = live_.find(inode);
        return found == live_.end() ? -1 : found->second;
    }

    void opened(const entry& e, int call) {
        if (e.created) {
            const int made = add_node(e.is_directory, e.inode);
            // A file made without a name has a node that no directory holds until a later link
            // names it.
            if (!e.unnamed) named(call, {{e.directory, e.file, made}});
            return;
        }
        if (known(e.inode) < 0) {
            const int outside = add_node(e.is_directory, e.inode);
            // The node gives later writes and names something to refer to, though the bytes the
            // file already had are unknown.
            nodes_[outside].unknown = true;
        }
        if (e.truncated) pending_.push_back(unit{unit::kind::truncate, call, known(e.inode), 0, {}, 0, {}, {}, {}});
    }

    void wrote(const entry& e, int call) {
        const int target = known(e.inode);
        if (target < 0 || e.result <= 0) return;
        if (e.bytes_at < 0) throw std::runtime_error("the bytes of call " + std::to_string(call) + " were not kept");
        unit u{unit::kind::write, call, target, e.position, {}, 0, {}, {}, {}};
        // Sized by the call's result, not by what was asked for, so a short write counts for what
        // it really wrote.
        u.bytes = std::string_view(run_.bytes->bytes + e.bytes_at, static_cast<std::size_t>(e.result));
        u.keeps = write_keeps(e.position, u.bytes.size());
        pending_.push_back(u);
    }

    void named(int call, const std::vector<name_change>& changes) {
        unit u{unit::kind::names, call, -1, 0, {}, 0, {}, {}, {}};
        for (const name_change& c : changes) {
            const int dir = known(c.directory);
            // A directory the model does not know lies outside the tree, so that half of a change
            // is dropped and does not wait for a sync.
            if (dir < 0 || (c.target < 0 && c.path.empty())) continue;
            u.assignments.push_back({dir, base_name(c.path), c.target});
            u.waiting.insert(dir);
        }
        if (!u.assignments.empty()) pending_.push_back(std::move(u));
    }

    // Moves what this sync makes durable from pending_ into nodes_, in log order, and keeps the
    // rest in order. Syncing a file settles its writes and cuts but not its name: a new file whose
    // directory was not synced can still vanish with its bytes durable.
    void synced(const entry& e) {
        const int target = known(e.inode);
        if (target < 0) return;
        std::vector<unit> still;
        for (unit& u : pending_) {
            if (u.what != unit::kind::names && u.target == target) {
                apply(nodes_, u, u.choices() - 1);
                continue;
            }
            // erase() notes this directory as synced even if others are still awaited, so syncs of
            // two directories may come in either order.
            if (u.what == unit::kind::names && u.waiting.erase(target) > 0 && u.waiting.empty()) {
                apply(nodes_, u, 1);
                continue;
            }
            still.push_back(std::move(u));
        }
        pending_ = std::move(still);
    }

    static void add_below(const std::vector<node>& nodes, int dir, const std::string& path, tree& t, int depth) {
        // Bounds the walk should the entries lead a directory back below itself; deeper levels are
        // left out.
        if (depth > 16) return;
        for (const auto& [name, id] : nodes[dir].entries) {
            const std::string child = path.empty() ? name : path + "/" + name;
            const node& n = nodes[id];
            if (n.directory) {
                t.directories.insert(child);
                add_below(nodes, id, child, t, depth + 1);
            } else {
                t.files[child] = n.unknown ? "(a file from outside the register directory)" : n.data;
            }
        }
    }

    const recorded_run& run_;
    std::vector<node> nodes_;
    std::map<ino_t, int> live_;
    std::vector<unit> pending_;
};

// The combinations of the pending changes' fates to build: every one
// where they are few; else all lost, all kept, every prefix in order
// (the change after it torn in each way), each alone lost and alone kept,
// and a fixed sample.
std::set<std::vector<std::size_t>> fates(const std::vector<unit>& pending, unsigned seed) {
    const std::size_t n = pending.size();
    std::set<std::vector<std::size_t>> all;
    std::size_t total = 1;
    for (const unit& u : pending) {
        total *= u.choices();
        // Stops the product early, before many changes could overflow it.
        if (total > 512) break;
    }
    if (total <= 512) {
        std::vector<std::size_t> fate(n, 0);
        for (;;) {
            all.insert(fate);
            // Counts like an odometer with a different base at each place, the first turning
            // fastest. Choices of 2 and 3 give 00, 10, 01, 11, 02, 12. With nothing pending, the
            // one empty fate is added and returned.
            std::size_t i = 0;
            while (i < n && ++fate[i] == pending[i].choices()) fate[i++] = 0;
            if (i == n) return all;
        }
    }
    std::vector<std::size_t> kept(n);
    for (std::size_t i = 0; i < n; ++i) kept[i] = pending[i].choices() - 1;
    all.insert(std::vector<std::size_t>(n, 0));
    all.insert(kept);
    for (std::size_t k = 0; k < n; ++k) {
        std::vector<std::size_t> prefix(n, 0);
        for (std::size_t i = 0; i < k; ++i) prefix[i] = kept[i];
        // Choice 0 is skipped because it equals the previous prefix with its last change whole, or
        // the all-lost fate when k is 0.
        for (std::size_t c = 1; c < pending[k].choices(); ++c) {
            prefix[k] = c;
            all.insert(prefix);
        }
        std::vector<std::size_t> one_lost = kept;
        one_lost[k] = 0;
        all.insert(one_lost);
        std::vector<std::size_t> one_kept(n, 0);
        one_kept[k] = kept[k];
        all.insert(one_kept);
    }
    // The caller seeds this with the call's index, so a failing state comes up again on the next
    // run over the same log.
    std::mt19937 random(seed);
    for (int i = 0; i < 64; ++i) {
        std::vector<std::size_t> fate(n);
        for (std::size_t j = 0; j < n; ++j) fate[j] = random() % pending[j].choices();
        all.insert(fate);
    }
    return all;
}

std::string fate_text(const recorded_run& run, const std::vector<unit>& pending, const std::vector<std::size_t>& fate) {
    std::string text;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const unit& u = pending[i];
        const std::size_t last = u.choices() - 1;
        text += "\n    call " + std::to_string(u.call) + " (" + file_call_log::describe(run.calls->entries[u.call]) +
                "): ";
        if (fate[i] == 0) {
            text += "lost";
        } else if (fate[i] == last) {
            text += "kept";
        } else {
            // Reached by writes alone, as other changes have just two choices. With keeps of 0,
            // 12, 524 and 600, fate 2 reads "torn after 524 bytes".
            text += "torn after " + std::to_string(u.keeps[fate[i]]) + " bytes";
        }
    }
    return text;
}

// Builds a key that differs whenever the trees differ: names end in a NUL, which no path can hold,
// and file bytes follow their length. The length shown is enough for the output, since what was
// shown is a prefix of one text.
std::string serialized(const tree& t, std::size_t shown) {
    std::string key = std::to_string(shown) + "|";
    for (const std::string& d : t.directories) key += "d" + d + '\0';
    for (const auto& [path, bytes] : t.files) key += "f" + path + '\0' + std::to_string(bytes.size()) + ':' + bytes;
    return key;
}

}  // namespace

verdict each_crash(const recorded_run& run, const std::function<std::optional<std::string>(const crash&)>& check) {
    verdict v;
    // States built from a cut-off log would be misleading, so this counts as a failure with no
    // state checked.
    if (run.calls->full || run.bytes->full) {
        v.wrong = 1;
        v.problems = "the log of file calls is full; the run is too long for the test";
        return v;
    }
    disk d(run);
    std::set<std::string> seen;
    const int count = run.calls->count;
    auto shown_at = [&](int i) {
        const off_t shown = i < count ? run.calls->entries[i].shown : static_cast<off_t>(run.output.size());
        return static_cast<std::size_t>(std::clamp<off_t>(shown, 0, static_cast<off_t>(run.output.size())));
    };
    for (int i = 0; i <= count; ++i) {
        const entry* next = i < count ? &run.calls->entries[i] : nullptr;
        // Between syncs the pending changes only grow, and losing the later ones gives the earlier
        // moments back. So it is enough to look just before a successful sync, at both ends of the
        // run, and where more output has been shown.
        const bool before_sync = next && next->call == op::sync && next->result >= 0;
        const bool shown_more = i > 0 && shown_at(i) > shown_at(i - 1);
        if (i == 0 || i == count || before_sync || shown_more) {
            const std::string_view shown = std::string_view(run.output).substr(0, shown_at(i));
            for (const auto& fate : fates(d.pending(), static_cast<unsigned>(i))) {
                std::vector<node> nodes = d.durable();
                // Applied in log order, so that a later write wins over an earlier one to the same
                // bytes.
                for (std::size_t u = 0; u < fate.size(); ++u) apply(nodes, d.pending()[u], fate[u]);
                const tree state = disk::tree_of(nodes);
                if (!seen.insert(serialized(state, shown.size())).second) continue;
                ++v.states;
                std::string moment = next ? "a power cut before call " + std::to_string(i) + " (" +
                                                file_call_log::describe(*next) + ")"
                                          : std::string("a power cut after the last call");
                if (!d.pending().empty()) moment += ", with" + fate_text(run, d.pending(), fate);
                if (auto wrong = check(crash{state, shown, moment})) {
                    // Each wrong state is counted, but only the first three are described; five
                    // wrong states end in "... and 2 more".
                    if (++v.wrong <= 3) v.problems += moment + ":\n  " + *wrong + "\n";
                }
            }
        }
        // Comes after the checks, because moment i is the disk before call i has taken effect.
        if (next) d.replay(*next, i);
    }
    if (v.wrong > 3) v.problems += "... and " + std::to_string(v.wrong - 3) + " more\n";
    return v;
}

}  // namespace power_cut
