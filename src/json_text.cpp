/*
 * Serialises a JSON value by walking it recursively and appending to one output string. The walk
 * places brackets, commas and colons itself and passes strings and object keys to
 * text::append_json_string, so both are escaped by the same routine.
 */
#include "json_text.hpp"

#include "text/text.hpp"

namespace main_ {

namespace {

void write(const nlohmann::json& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            text::append_json_string(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                // The comma goes before each element but the first, so two elements get one comma
                // and an empty array stays "[]".
                if (!first) out += ',';
                first = false;
                // The recursion goes as deep as the value is nested.
                write(element, out);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            // std::map keeps the keys in byte order.
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                text::append_json_string(out, key);
                out += ':';
                write(element, out);
            }
            out += '}';
            return;
        }
        default:
            // Numbers, booleans and null in the library's own forms.
            out += value.dump();
    }
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace main_
