#include "export_formats.hpp"

#include "text.hpp"

record_text::record_text(form wanted, std::optional<text_converter> converter)
    : wanted_(wanted), converter_(std::move(converter)) {}

std::optional<std::size_t> record_text::prepare(const rcrd& r, field_values& values) {
    for (std::size_t i = 0; i < record_field_count; ++i) {
        std::string_view text = field_text(r, record_fields[i]);
        if (wanted_ == form::utf8) {
            if (converter_) {
                if (!converter_->convert(text, converted_[i])) return i;
                text = converted_[i];
            } else if (!is_valid_utf8(text)) {
                return i;
            }
        }
        values[i] = text;
    }
    return std::nullopt;
}

failure record_text::problem(std::uint64_t number, const rcrd& r, std::size_t field) const {
    const std::string encoding = converter_ ? converter_->encoding() : "UTF-8";
    return "record " + std::to_string(number) + " (ID \"" + shown_safely(stored_id(r)) +
           "\"): field " + std::string(record_fields[field].name) + " is not valid " + encoding +
           "; nothing was exported";
}
