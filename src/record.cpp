#include "record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "console.hpp"

rcrd v;

#define FIELD(member) offsetof(rcrd, member), sizeof(rcrd::member)

const std::array<field_info, shown_field_count> shown_fields = {{
    {FIELD(pri_name), "\tENTER PRISONER NAME: ", "\nPRISONER'S NAME IS: ",
     "\nPRISONER'S NAME: ", "\n1.NAME.", "\nNAME:", "\tPRISONER NAME:"},
    {FIELD(pri_gender), "\tENTER GENDER: ", "\nPRISONER'S GENDER IS: ",
     "\nPRISONER'S GENDER: ", "\n2.GENDER.", "\nGENDER:", "\tGENDER:"},
    {FIELD(pri_age), "\tENTER AGE: ", "\nPRISONER'S AGE IS: ", "\nPRISONER'S AGE: ",
     "\n3.AGE.", "\nAGE:", "\tAGE:"},
    {FIELD(pri_weight), "\tENTER WEIGHT: ", "\nPRISONER'S WEIGHT IS: ",
     "\nPRISONER'S WEIGHT: ", "\n4.WEIGHT.", "\nWEIGHT:", "\tWEIGHT:"},
    {FIELD(pri_height), "\tENTER HEIGHT: ", "\nPRISONER'S HEIGHT IS: ",
     "\nPRISONER'S HEIGHT: ", "\n5.HEIGHT.", "\nHEIGHT:", "\tHEIGHT:"},
    {FIELD(pri_haircolor), "\tENTER HAIRCOLOR: ", "\nPRISONER'S HAIRCOLOR IS: ",
     "\nPRISONER'S HAIRCOLOR: ", "\n6.HAIRCOLOR.", "\nHAIRCOLOR:", "\tHAIRCOLOR:"},
    {FIELD(pri_eyecolor), "\tENTER EYECOLOR: ", "\nPRISONER'S EYECOLOR IS: ",
     "\nPRISONER'S EYECOLOR: ", "\n7.EYECOLOR.", "\nEYECOLOR:", "\tEYECOLOR:"},
    {FIELD(pri_crime), "\tENTER CRIME: ", "\nPRISONER'S CRIME IS: ", "\nPRISONER'S CRIME: ",
     "\n8.CRIME.", "\nCRIME:", "\tCRIME:"},
    {FIELD(pri_convictedf), "\tENTER THE PLACE WHERE THE PRISONER WAS CONVICTED: ",
     "\nTHE PLACE WHERE THE PRISONER WAS CONVICTED IS: ",
     "\nTHE PLACE WHERE THE PRISONER WAS CONVICTED: ",
     "\n9.PLACE WHERE THE PRISONER WAS CONVICTED.", "\nPLACE:",
     "\tTHE PLACE WHERE THE PRISONER WAS CONVICTED:"},
    {FIELD(place_court), "\tENTER COURT: ", "\nCOURT IS: ", "\nCOURT: ", "\n10.COURT.",
     "\nCOURT:", "\tCOURT:"},
    {FIELD(pri_lawyer), "\tENTER LAWYER: ", "\nPRISONER'S LAWYER IS: ",
     "\nPRISONER'S LAWYER: ", "\n11.LAWYER.", "\nLAWYER:", "\tLAWYER:"},
    {FIELD(pri_punishment), "\tENTER CONVICTION: ", "\nPRISONER'S CONVICTION IS: ",
     "\nPRISONER'S CONVICTION: ", "\n12.CONVICTION.", "\nCONVICTION:", "\tCONVICTION:"},
    {FIELD(pri_punishments), "\tENTER THE DATE PUNISHMENT STARTED AT: ",
     "\nTHE DATE PUNISHMENT STARTED AT IS: ", "\nTHE DATE PUNISHMENT STARTED AT: ",
     "\n13.STARTING DATE OF PUNISHMENT.", "\nSTARTING DATE OF PUNISHMENT:",
     "\tTHE DATE PUNISHMENT STARTED AT:"},
    {FIELD(pri_punishmented), "\tENTER THE DATE PUNISHMENT ENDS AT: ",
     "\nTHE DATE PUNISHMENT ENDS AT IS: ", "\nTHE DATE PUNISHMENT ENDS AT: ",
     "\n14.ENDING DATE OF PUNISHMENT.", "\nENDING DATE OF PUNISHMENT:",
     "\tTHE DATE PUNISHMENT ENDS AT:"},
    {FIELD(pri_emergencys), "\tENTER NAME OF EMERGENCY CONTACT: ",
     "\nPRISONER'S EMERGENCY CONTACT IS: ", "\nPRISONER'S EMERGENCY CONTACT: ",
     "\n15.EMERGENCY CONTACT.", "\nEMERGENCY CONTACT:", "\tNAME OF EMERGENCY CONTACT:"},
    {FIELD(pri_emergencies), "\tENTER RELATION OF EMERGENCY CONTACT WITH PRISONER: ",
     "\nRELATION OF EMERGENCY CONTACT WITH PRISONER IS: ",
     "\nRELATION OF EMERGENCY CONTACT WITH PRISONER: ", "\n16.RELATION OF EMERGENCY CONTACT.",
     "\nRELATION OF EMERGENCY CONTACT:", "\tRELATION OF EMERGENCY CONTACT WITH PRISONER:"},
    {FIELD(pri_emergence), "\tENTER PHONE NUMBER OF EMERGENCY CONTACT: ",
     "\nEMERGENCY CONTACT'S PHONE NUMBER IS: ", "\nEMERGENCY CONTACT'S PHONE NUMBER: ",
     "\n17.EMERGENCY CONTACT'S PHONE NUMBER.", "\nPHONE NUMBER OF EMERGENCY CONTACT:",
     "\tPHONE NUMBER OF EMERGENCY CONTACT:"},
}};

#undef FIELD

// ---------------------------------------------------------------------------
// Fields

namespace {

std::string_view bounded_text(const char* data, std::size_t width) {
    return std::string_view(data, strnlen(data, width));
}

}  // namespace

char* field_data(rcrd& r, const field_info& f) {
    return reinterpret_cast<char*>(&r) + f.offset;
}

std::string_view field_text(const rcrd& r, const field_info& f) {
    return bounded_text(reinterpret_cast<const char*>(&r) + f.offset, f.width);
}

std::string_view field_text(const rcrd& r, const stored_field& f) {
    return bounded_text(reinterpret_cast<const char*>(&r) + f.offset, f.width);
}

std::string_view stored_id(const rcrd& r) { return bounded_text(r.pri_id, id_width); }

void start_record(rcrd& r, std::string_view id) {
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.pri_id, id.data(), std::min(id.size(), id_width - 1));
}

void print_record() {
    for (const field_info& f : shown_fields) {
        print(f.listing_label);
        print_field(field_text(v, f));
    }
}

// ---------------------------------------------------------------------------
// File calls

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

const file_calls real_file_calls = {
    real_open, ::read, ::pread, ::write, ::pwrite, ::fsync, ::ftruncate, ::rename, ::unlink, ::close,
};

file_calls sys = real_file_calls;

std::string io_error::message() const {
    std::string text = file + ": " + std::string(call) + ": ";
    text += error == 0 ? "short write" : std::strerror(error);
    return text;
}

unique_file::unique_file(unique_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

unique_file& unique_file::operator=(unique_file&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

unique_file::~unique_file() { close(); }

std::optional<io_error> unique_file::close() {
    if (fd_ < 0) return std::nullopt;
    int fd = std::exchange(fd_, -1);
    if (sys.close(fd) != 0) return io_error{name_, "close", errno};
    return std::nullopt;
}

namespace {

io_error error_of(const unique_file& file, std::string_view call, int error = errno) {
    return io_error{file.name(), call, error};
}

// Writes all of buf, going on after a partial write; a write that fails or
// makes no progress is an error (error 0 for no progress).
std::optional<io_error> write_all(const unique_file& file, const void* buf, std::size_t count,
                                  off_t offset, bool positioned) {
    const char* p = static_cast<const char*>(buf);
    while (count > 0) {
        ssize_t n = positioned ? sys.pwrite(file.fd(), p, count, offset)
                               : sys.write(file.fd(), p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error_of(file, positioned ? "pwrite" : "write");
        if (n == 0) return error_of(file, positioned ? "pwrite" : "write", 0);
        p += n;
        count -= static_cast<std::size_t>(n);
        offset += n;
    }
    return std::nullopt;
}

// Makes a change to the directory's entries (a new or renamed file) durable.
std::optional<io_error> sync_directory() {
    int fd = sys.open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return io_error{".", "open", errno};
    unique_file dir(fd, ".");
    if (sys.fsync(dir.fd()) != 0) return error_of(dir, "fsync");
    return dir.close();
}

// Opens the records file; only a regular file is a register (a directory,
// device or link in its place is refused).
std::optional<unique_file> open_records(int flags, mode_t mode = 0) {
    int fd = sys.open(records_file_name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::nullopt;
    unique_file file(fd, records_file_name);
    struct stat st {};
    if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

}  // namespace

std::optional<unique_file> open_records_for_reading() { return open_records(O_RDONLY); }

std::optional<unique_file> open_records_for_adding() {
    if (auto file = open_records(O_RDWR | O_CREAT, 0600)) return file;
    // Second try: create the file only if it is still absent; an existing
    // register is never emptied.
    return open_records(O_RDWR | O_CREAT | O_EXCL, 0600);
}

std::optional<unique_file> open_records_for_editing() { return open_records(O_RDWR); }

// ---------------------------------------------------------------------------
// Scanning

namespace {

// Records per read: 2048 records are 193 pages, the least that starts and
// ends every read on a page boundary. 772 KiB per call keeps the system-call
// cost far below the copy cost, while the records just read are still in
// the processor's cache when the scan looks at them (measured: fewer
// records per read cost more calls, more cost more cache misses).
constexpr std::size_t run_records = 2048;
constexpr std::size_t run_bytes = run_records * record_size;

// The records start at the first cache-line boundary in the buffer, a few
// records in: the kernel copies a read several times slower into a
// destination that is not cache-line aligned, and a large new[] block
// starts 16 bytes past a page. A record is 2 bytes past a multiple of 64,
// so one of the first 32 records is aligned.
constexpr std::size_t cache_line = 64;
constexpr std::size_t alignment_slack = cache_line / (record_size % cache_line);
static_assert(record_size % cache_line == 2);

rcrd* aligned_records(const std::unique_ptr<rcrd[]>& buffer) {
    auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
    return buffer.get() + ((-address & (cache_line - 1)) >> 1);
}

}  // namespace

record_scanner::record_scanner(const unique_file& file)
    : file_(file), buffer_(new rcrd[run_records + alignment_slack]) {}

bool record_scanner::refill() {
    if (at_end_) return false;
    char* bytes = reinterpret_cast<char*>(aligned_records(buffer_));
    // A piece of a record left by a short read moves to the front.
    std::size_t used = next_ * record_size;
    std::size_t carried = bytes_ - used;
    std::memmove(bytes, bytes + used, carried);
    bytes_ = carried;
    next_ = 0;
    while (bytes_ < run_bytes) {
        ssize_t n = sys.pread(file_.fd(), bytes + bytes_, run_bytes - bytes_, file_pos_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = error_of(file_, "read");
        if (n <= 0) {
            at_end_ = true;
            break;
        }
        bytes_ += static_cast<std::size_t>(n);
        file_pos_ += n;
    }
    return bytes_ >= record_size;
}

std::span<const rcrd> record_scanner::next_run() {
    std::size_t held = bytes_ / record_size;
    if (next_ >= held) {
        if (!refill()) return {};
        held = bytes_ / record_size;
    }
    std::span<const rcrd> run(aligned_records(buffer_) + next_, held - next_);
    next_ = held;
    offset_ += static_cast<off_t>(run.size() * record_size);
    return run;
}

off_t record_scanner::offset_of(const rcrd& r) const {
    const rcrd* run_end = aligned_records(buffer_) + next_;
    return offset_ - static_cast<off_t>((run_end - &r) * record_size);
}

const rcrd* record_scanner::next() {
    if (next_ >= bytes_ / record_size && !refill()) return nullptr;
    offset_ += static_cast<off_t>(record_size);
    return aligned_records(buffer_) + next_++;
}

// ---------------------------------------------------------------------------
// Writing

std::optional<io_error> append_record(const unique_file& file, off_t whole_length,
                                      const rcrd& r) {
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) return error_of(file, "stat");
    // Only a short trailing piece may lie behind the whole records; anything
    // else means the scan did not reach the end, and nothing is written.
    if (st.st_size < whole_length || st.st_size - whole_length >= off_t(record_size)) {
        return error_of(file, "append", EIO);
    }
    if (st.st_size > whole_length && sys.ftruncate(file.fd(), whole_length) != 0) {
        return error_of(file, "ftruncate");
    }
    auto failed = write_all(file, &r, record_size, whole_length, true);
    if (!failed && sys.fsync(file.fd()) != 0) failed = error_of(file, "fsync");
    // The first record also made the file itself new.
    if (!failed && whole_length == 0) failed = sync_directory();
    if (failed) {
        // Cut back to the records that were there; nothing half-written stays.
        if (sys.ftruncate(file.fd(), whole_length) == 0) sys.fsync(file.fd());
    }
    return failed;
}

std::optional<io_error> rewrite_record(const unique_file& file, off_t offset, const rcrd& r,
                                       const rcrd& old, rcrd& read_back) {
    auto failed = write_all(file, &r, record_size, offset, true);
    if (!failed && sys.fsync(file.fd()) != 0) failed = error_of(file, "fsync");
    if (failed) {
        // Put the old bytes back so the record is whole as it was.
        if (!write_all(file, &old, record_size, offset, true)) sys.fsync(file.fd());
        return failed;
    }
    ssize_t n = sys.pread(file.fd(), &read_back, record_size, offset);
    // The new record is stored and durable; if it cannot be read back, show
    // what was written.
    if (n != static_cast<ssize_t>(record_size)) read_back = r;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The deletion's replacement file

namespace {

bool temp_is_ours = false;

void remove_temp_if_ours() {
    if (temp_is_ours) sys.unlink(temp_file_name);
    temp_is_ours = false;
}

}  // namespace

void remove_temp_file() { sys.unlink(temp_file_name); }

std::optional<replacement_file> replacement_file::create(const unique_file& records) {
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        at_program_end(remove_temp_if_ours);
        cleanup_registered = true;
    }
    struct stat st {};
    if (fstat(records.fd(), &st) != 0) return std::nullopt;
    mode_t mode = st.st_mode & 07777;
    // A stale temp (or a link planted in its place) goes first; the new one
    // is created exclusively, so it is never some other file.
    sys.unlink(temp_file_name);
    int fd = sys.open(temp_file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::nullopt;
    temp_is_ours = true;
    replacement_file temp(unique_file(fd, temp_file_name));
    if (fchmod(fd, mode) != 0) return std::nullopt;  // the umask may have narrowed it
    return temp;
}

replacement_file::replacement_file(replacement_file&& other) noexcept
    : file_(std::move(other.file_)), replaced_(std::exchange(other.replaced_, true)) {}

replacement_file::~replacement_file() {
    if (replaced_) return;
    file_.close();
    remove_temp_if_ours();
}

namespace {

// The copy hands what it has written to the disk in steps of this size, so
// that the disk writes while the copy goes on and the fsync at the end has
// little left to do. Only a start: the fsync alone makes the copy durable.
constexpr off_t writeback_step = off_t{8} << 20;

void start_writeback(const unique_file& file, off_t from, off_t to) {
    (void)sync_file_range(file.fd(), from, to - from, SYNC_FILE_RANGE_WRITE);
}

// The old register's pages already copied leave the page cache while the
// disk is busy writing the new one, rather than all at once when the old
// file goes after the rename. Should the deletion fail, the old register
// stays as it was; only its next read comes from the disk.
void drop_cached(const unique_file& file, off_t from, off_t to) {
    (void)posix_fadvise(file.fd(), from, to - from, POSIX_FADV_DONTNEED);
}

}  // namespace

std::optional<io_error> replacement_file::copy_all_but(const unique_file& records,
                                                       std::string_view id) {
    record_scanner scan(records);
    off_t written = 0;
    off_t handed_to_disk = 0;
    off_t dropped = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        // Kept records are written in the longest runs the read gave.
        std::size_t begin = 0;
        for (std::size_t i = 0; i <= run.size(); ++i) {
            if (i < run.size() && !id_equals(run[i], id)) continue;
            if (i > begin) {
                const std::size_t bytes = (i - begin) * record_size;
                auto failed = write_all(file_, &run[begin], bytes, 0, false);
                if (failed) return failed;
                written += static_cast<off_t>(bytes);
            }
            begin = i + 1;
        }
        if (written - handed_to_disk >= writeback_step) {
            start_writeback(file_, handed_to_disk, written);
            handed_to_disk = written;
            drop_cached(records, dropped, scan.whole_length());
            dropped = scan.whole_length();
        }
    }
    return scan.error();
}

std::optional<io_error> replacement_file::replace_records() {
    if (sys.fsync(file_.fd()) != 0) return error_of(file_, "fsync");
    if (auto failed = file_.close()) return failed;
    if (sys.rename(temp_file_name, records_file_name) != 0) {
        return io_error{temp_file_name, "rename", errno};
    }
    replaced_ = true;
    temp_is_ours = false;
    // The new register is in place; making the rename durable is the
    // directory's part, and its failure does not undo the deletion.
    sync_directory();
    return std::nullopt;
}
