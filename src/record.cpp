/*
 * Finds field texts inside a record and starts blank records; the views returned point into the
 * record and must not outlive it.
 */
#include "record.hpp"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------
// Fields

namespace {

std::string_view bounded_text(const char* data, std::size_t width) {
    return std::string_view(data, strnlen(data, width));
}

}  // namespace

std::string_view field_text(const rcrd& r, std::size_t offset, std::size_t width) {
    return bounded_text(reinterpret_cast<const char*>(&r) + offset, width);
}

std::string_view field_text(const rcrd& r, const stored_field& f) {
    return field_text(r, f.offset, f.width);
}

std::string_view stored_id(const rcrd& r) { return bounded_text(r.pri_id, id_width); }

void start_record(rcrd& r, std::string_view id) {
    std::memset(&r, 0, sizeof r);
    // At most 9 characters go into the 10-byte ID, so its last byte keeps the zero set above.
    std::memcpy(r.pri_id, id.data(), std::min(id.size(), id_width - 1));
}
