#include "sites/site_rows.hpp"

#include <cstdlib>
#include <cstring>

#include "base/progress.hpp"
#include "exchange/export_sql.hpp"
#include "exchange/text_encoding.hpp"

std::optional<failure> site_destination_problem(const table_destination& to, bool table_given) {
    if (auto wrong = check_conninfo(to.conninfo)) return wrong;
    if (auto wrong = site_name_problem(to.site)) return wrong;
    return table_name_problem(to.table, table_given);
}

// Every record of the copy, as the site's rows (the site had none).
std::optional<failure> load(site_transaction& site, const register_file& copy, record_text& text,
                            const first_few::shower& show, sync_counts& counts) {
    if (auto failed = site.start_load()) return failed;
    row_sender rows(site, text, show);
    id_occurrences occurrences(static_cast<std::size_t>(copy.size / record_size));
    record_scanner scan(copy.file);
    std::uint64_t number = 0;
    for (auto run = scan.next_run(); !run.empty(); run = scan.next_run()) {
        progress_count(run.size());
        for (const rcrd& r : run) {
            const std::uint32_t occurrence = occurrences.count(r);
            if (auto failed = rows.record(r, ++number, [&](std::string& out) { site.append_row_start(out, occurrence); })) {
                return failed;
            }
        }
    }
    if (scan.error()) return failure(*scan.error());
    counts.loaded = number;
    if (auto failed = rows.finish()) {
        if (rows.invalid().count() > 0) counts.unsendable = rows.invalid();
        return failed;
    }
    return site.end_copy();
}


// The difference from OLD (what the site's rows hold) to the copy: the
// stray rows removed first, then each record added, removed or changed.
std::optional<failure> send_difference(site_transaction& site, const register_file& old, const register_file& copy,
                                       record_text& text, const first_few::shower& show,
                                       const std::vector<stray_row>& strays, sync_counts& counts) {
    if (auto failed = site.start_changes()) return failed;
    row_sender rows(site, text, show);
    for (const stray_row& stray : strays) {
        if (auto failed = rows.removed(stray.id, stray.occurrence)) return failed;
    }
    std::optional<failure> stopped;
    register_diff diff(old.file, old.size, copy.file, copy.size);
    auto unread = diff.run([&](const record_change& change) {
        if (change.kind == change_kind::removed) {
            stopped = rows.removed(*change.old_image, change.occurrence);
        } else {
            stopped = rows.record(*change.new_image, change.new_record, [&](std::string& out) {
                site.append_written_start(out, change.occurrence);
            });
        }
        return !stopped;
    });
    if (unread) return failure(*unread);
    if (stopped) return stopped;
    counts.changes = diff.counts();
    counts.changes.removed += strays.size();
    counts.rows_before = static_cast<std::uint64_t>(old.size) / record_size + strays.size();
    if (auto failed = rows.finish()) {
        if (rows.invalid().count() > 0) counts.unsendable = rows.invalid();
        return failed;
    }
    return site.apply_changes(counts.changes.removed > 0);
}

// ---------------------------------------------------------------------------
// Reading the site's rows back: each row made a record image again, in the
// register's encoding, into a file of records the diff engine compares with
// the copy. A row no record could be (a value too long for its field, or
// not to be had in the register's encoding, an occurrence out of turn) is
// stray, and so is every later row of its ID: they are removed, and the
// diff adds the register's records in their place.
class row_images {
public:
    explicit row_images(std::optional<text_converter> from_utf8) : from_utf8_(std::move(from_utf8)) {}

    std::optional<failure> open() {
        auto file = unnamed_temporary_file();
        if (!file) return file.why();
        file_ = std::move(*file);
        return std::nullopt;
    }

    std::optional<failure> take(std::string_view row) {
        ++rows_;
        progress_count(1);
        split_copy_row(row, values_);
        // The columns are NOT NULL: the ID and the occurrence are there.
        const std::string& id = *values_[1];
        const std::int64_t occurrence = std::atoll(values_[0]->c_str());
        if (id != id_) {
            id_ = id;
            expected_ = 1;
            broken_ = false;
        }
        rcrd image{};
        broken_ = broken_ || occurrence != expected_ || !fill(image);
        if (broken_) {
            strays_.push_back({id, occurrence});
            return std::nullopt;
        }
        ++expected_;
        buffer_.append(reinterpret_cast<const char*>(&image), record_size);
        return buffer_.size() < site_rows_send_at ? std::nullopt : flush();
    }

    std::optional<failure> flush() {
        if (auto failed = write_all(file_, buffer_.data(), buffer_.size())) return failure(*failed);
        size_ += static_cast<off_t>(buffer_.size());
        buffer_.clear();
        return std::nullopt;
    }

    const unique_file& file() const { return file_; }
    off_t size() const { return size_; }
    std::uint64_t rows() const { return rows_; }
    const std::vector<stray_row>& strays() const { return strays_; }

private:
    bool fill(rcrd& image) {
        auto* bytes = reinterpret_cast<char*>(&image);
        for (std::size_t i = 0; i < record_field_count; ++i) {
            if (!values_[i + 1]) return false;
            std::string_view text = *values_[i + 1];
            if (from_utf8_) {
                if (!from_utf8_->convert(text, converted_)) return false;
                text = converted_;
            }
            if (text.size() > record_fields[i].width || text.find('\0') != std::string_view::npos) return false;
            std::memcpy(bytes + record_fields[i].offset, text.data(), text.size());
        }
        return true;
    }

    std::optional<text_converter> from_utf8_;
    unique_file file_;
    std::string buffer_;
    off_t size_ = 0;
    std::uint64_t rows_ = 0;
    std::vector<std::optional<std::string>> values_;
    std::string converted_;
    std::string id_;
    std::int64_t expected_ = 1;
    bool broken_ = false;
    std::vector<stray_row> strays_;
};

// The site's rows read back and mended; loaded whole when there are none.
std::optional<failure> mend(site_transaction& site, const register_file& copy, record_text& text,
                            const first_few::shower& show, const std::string& encoding, sync_counts& counts) {
    row_images images(text_converter::open(encoding, text_converter::direction::from_utf8));
    if (auto failed = images.open()) return failed;
    if (auto failed = site.each_row([&](std::string_view row) { return images.take(row); })) return failed;
    if (auto failed = images.flush()) return failed;
    if (images.rows() == 0) return load(site, copy, text, show, counts);
    counts.read_back = images.rows();
    return send_difference(site, {images.file(), images.size()}, copy, text, show, images.strays(), counts);
}

