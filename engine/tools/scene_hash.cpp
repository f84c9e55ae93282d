// kavrelin_scene_hash: plans every scene of a JSON-lines file and prints one hash over every bit
// of every crop, so that builds for different CPUs, compilers and optimisation levels can be
// compared by one number.
//
//   kavrelin_scene_hash [--expect HASH] [--missing-is-skip] [--float-mode MODE] FILE
//   scene hash FILE-NAME 0x118ef9637373d08d: 400 scenes, 1306 crops
//
// A scene is one JSON object a line with "width", "height", "boxes" ([x1, y1, x2, y2] each) and
// optionally "max_crop_size" and "padding" (else 1280 and 30); other members are ignored. JSON
// has no NaN or infinity, so a coordinate may also be one of the strings "NaN", "Infinity" and
// "-Infinity", as the Python package writes them. Every scene is planned with the default Config.
//
// The hash is 64-bit FNV-1a over 32-bit words, each folded in from its lowest byte so that byte
// order does not matter: per scene the number of crops, then x1, y1, x2, y2 of each crop as float
// bit patterns. A NaN in a crop must be the engine's one canonical NaN; any other is an error.
//
// --float-mode plans the scenes with the process in another float environment: flush-to-zero,
// upward, downward, toward-zero or traps (every float exception a signal); the hash must not
// change, and the line then says "in MODE" after the file name. The scenes are read in the
// engine's own environment either way, so that only the planning sees the mode.
//
// Exit status: 0, or 1 for unreadable input, a NaN of other bits, a hash other than --expect or a
// float environment that the engine did not give back; 77 (CTest's skip) when FILE is missing and
// --missing-is-skip is given, or when this CPU has no such float mode.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "float_environment.hpp"
#include "float_modes.hpp"
#include "kavrelin.hpp"

namespace {

using kavrelin::BBox;

// One parsed JSON value. Numbers keep their text, so that an integer field can be checked for
// being one and a coordinate is converted exactly as Python's json module and pybind11 do.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    std::string text;               // a number's literal or a string's (unescaped) contents
    std::vector<JsonValue> items;   // an array's items, or an object's member values
    std::vector<std::string> keys;  // an object's member names, one for each item

    [[nodiscard]] const JsonValue* member(std::string_view name) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == name) return &items[i];
        }
        return nullptr;
    }
};

// A reader for one line of JSON, enough for scenes: no recursion limit beyond the line's length.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The whole line as one value, or nullopt with error() saying why.
    std::optional<JsonValue> read_document() {
        JsonValue value;
        if (!read_value(value)) return std::nullopt;
        skip_space();
        if (pos_ != text_.size()) {
            fail("unexpected text after the JSON value");
            return std::nullopt;
        }
        return value;
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    // Keeps the first problem met, with its place; always false, for `return fail(...)`.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message) + " at column " + std::to_string(pos_ + 1);
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            ++pos_;
        }
    }

    bool consume(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool consume_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool read_value(JsonValue& out) {
        skip_space();
        if (pos_ >= text_.size()) return fail("a value is missing");
        const char c = text_[pos_];
        if (c == '{') return read_object(out);
        if (c == '[') return read_array(out);
        if (c == '"') {
            out.kind = JsonValue::Kind::string;
            return read_string(out.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        if (consume_word("true") || consume_word("false")) {
            out.kind = JsonValue::Kind::boolean;
            return true;
        }
        if (consume_word("null")) {
            out.kind = JsonValue::Kind::null;
            return true;
        }
        return fail("not a JSON value");
    }

    bool read_object(JsonValue& out) {
        out.kind = JsonValue::Kind::object;
        ++pos_;
        if (consume('}')) return true;
        do {
            skip_space();
            std::string key;
            if (pos_ >= text_.size() || text_[pos_] != '"') return fail("a key is missing");
            if (!read_string(key)) return false;
            if (!consume(':')) return fail("':' is missing");
            JsonValue value;
            if (!read_value(value)) return false;
            out.keys.push_back(std::move(key));
            out.items.push_back(std::move(value));
        } while (consume(','));
        if (!consume('}')) return fail("'}' is missing");
        return true;
    }

    bool read_array(JsonValue& out) {
        out.kind = JsonValue::Kind::array;
        ++pos_;
        if (consume(']')) return true;
        do {
            JsonValue value;
            if (!read_value(value)) return false;
            out.items.push_back(std::move(value));
        } while (consume(','));
        if (!consume(']')) return fail("']' is missing");
        return true;
    }

    // Escapes are kept as their letter: scene strings that matter ("NaN", "Infinity") have none,
    // and the others (file names) are only skipped.
    bool read_string(std::string& out) {
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (text_[pos_] == '\\') ++pos_;
            if (pos_ < text_.size()) out.push_back(text_[pos_++]);
        }
        if (pos_ >= text_.size()) return fail("a string is not closed");
        ++pos_;
        return true;
    }

    // The number's literal as JSON's grammar allows it: -?digits(.digits)?([eE][+-]?digits)?
    bool read_number(JsonValue& out) {
        const std::size_t start = pos_;
        const auto digits = [this] {
            const std::size_t first = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ > first;
        };
        if (text_[pos_] == '-') ++pos_;
        if (!digits()) return fail("a number has no digits");
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) return fail("a number has no digits after '.'");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) return fail("a number has no exponent digits");
        }
        out.kind = JsonValue::Kind::number;
        out.text = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

struct Scene {
    std::vector<BBox> boxes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t max_crop_size = 1280;
    std::int32_t padding = 30;
    std::size_t line_number = 0;
};

// An integer member as Python passes it to the module: a JSON integer within 32 bits.
bool read_int32(const JsonValue& value, std::int32_t& out) {
    if (value.kind != JsonValue::Kind::number ||
        value.text.find_first_of(".eE") != std::string::npos) {
        return false;
    }
    errno = 0;
    const long long n = std::strtoll(value.text.c_str(), nullptr, 10);
    if (errno != 0 || n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = static_cast<std::int32_t>(n);
    return true;
}

// A coordinate as the Python package reads it: the number's nearest double, then rounded to
// float (json.loads, then pybind11's conversion), which is not always the decimal's nearest float.
bool read_coordinate(const JsonValue& value, float& out) {
    if (value.kind == JsonValue::Kind::string) {
        if (value.text == "NaN") out = std::numeric_limits<float>::quiet_NaN();
        else if (value.text == "Infinity") out = std::numeric_limits<float>::infinity();
        else if (value.text == "-Infinity") out = -std::numeric_limits<float>::infinity();
        else return false;
        return true;
    }
    if (value.kind != JsonValue::Kind::number) return false;
    const double d = std::strtod(value.text.c_str(), nullptr);
    // Converting a double beyond float's range is undefined behaviour in C++.
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) return false;
    out = static_cast<float>(d);
    return true;
}

// The scene of one line, or a message saying what is wrong with it.
std::optional<Scene> read_scene(const JsonValue& doc, std::string& problem) {
    if (doc.kind != JsonValue::Kind::object) {
        problem = "a scene must be a JSON object";
        return std::nullopt;
    }
    Scene scene;
    const std::pair<const char*, std::int32_t*> sizes[] = {{"width", &scene.width},
                                                           {"height", &scene.height},
                                                           {"max_crop_size", &scene.max_crop_size},
                                                           {"padding", &scene.padding}};
    for (const auto& [name, field] : sizes) {
        const JsonValue* value = doc.member(name);
        const bool required = std::strcmp(name, "width") == 0 || std::strcmp(name, "height") == 0;
        if (value == nullptr && !required) continue;
        if (value == nullptr || !read_int32(*value, *field)) {
            problem = std::string("\"") + name + "\" must be an integer within 32 bits";
            return std::nullopt;
        }
    }
    const JsonValue* boxes = doc.member("boxes");
    if (boxes == nullptr || boxes->kind != JsonValue::Kind::array) {
        problem = "\"boxes\" must be a list of [x1, y1, x2, y2]";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < boxes->items.size(); ++i) {
        const JsonValue& item = boxes->items[i];
        float c[4] = {};
        bool ok = item.kind == JsonValue::Kind::array && item.items.size() == 4;
        for (std::size_t k = 0; ok && k < 4; ++k) ok = read_coordinate(item.items[k], c[k]);
        if (!ok) {
            problem = "box " + std::to_string(i) +
                      " must be four float32 numbers or \"NaN\", \"Infinity\", \"-Infinity\"";
            return std::nullopt;
        }
        scene.boxes.emplace_back(c[0], c[1], c[2], c[3]);
    }
    return scene;
}

struct Fnv1a {
    std::uint64_t hash = 14695981039346656037ull;

    void fold(std::uint32_t word) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (word >> shift) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
};

std::uint32_t bits(float v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

int usage() {
    std::cerr << "usage: kavrelin_scene_hash [--expect HASH] [--missing-is-skip] "
                 "[--float-mode flush-to-zero|upward|downward|toward-zero|traps] FILE\n";
    return 2;
}

// Every scene of the file, or nullopt after saying what is wrong with a line. Parsing converts
// decimal numbers, which depends on the rounding mode, so it runs in the engine's environment.
std::optional<std::vector<Scene>> read_scenes(std::istream& in, const char* path) {
    const kavrelin::FloatEnvironmentGuard float_environment;
    std::vector<Scene> scenes;
    std::string line;
    for (std::size_t line_number = 1; std::getline(in, line); ++line_number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        JsonReader reader(line);
        const std::optional<JsonValue> doc = reader.read_document();
        std::string problem = reader.error();
        std::optional<Scene> scene;
        if (doc) scene = read_scene(*doc, problem);
        if (!scene) {
            std::cerr << path << ':' << line_number << ": " << problem << '\n';
            return std::nullopt;
        }
        scene->line_number = line_number;
        scenes.push_back(std::move(*scene));
    }
    return scenes;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::uint64_t> expected;
    bool missing_is_skip = false;
    const char* mode_name = nullptr;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--expect" && i + 1 < argc) {
            expected = std::strtoull(argv[++i], nullptr, 16);
        } else if (arg == "--missing-is-skip") {
            missing_is_skip = true;
        } else if (arg == "--float-mode" && i + 1 < argc) {
            mode_name = argv[++i];
        } else if (path == nullptr && !arg.starts_with("--")) {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (path == nullptr) return usage();

    std::ifstream in(path);
    if (!in) {
        std::cerr << path << ": cannot be read" << (missing_is_skip ? ", skipped" : "") << '\n';
        return missing_is_skip ? 77 : 1;
    }

    std::optional<kavrelin::testing::FloatMode> mode;
    if (mode_name != nullptr) {
        mode = kavrelin::testing::float_mode_named(mode_name);
        if (!mode) return usage();
        const kavrelin::testing::InFloatMode probe(*mode);
        if (!probe.engaged()) {
            std::cerr << mode_name << ": this CPU has no such float mode, skipped\n";
            return 77;
        }
    }
    const std::optional<std::vector<Scene>> scenes = read_scenes(in, path);
    if (!scenes) return 1;

    // Planned first and hashed afterwards: only the engine's calls run in the mode.
    const kavrelin::Config cfg;
    std::vector<std::vector<BBox>> results;
    results.reserve(scenes->size());
    bool environment_kept = true;
    {
        std::optional<kavrelin::testing::InFloatMode> in_mode;
        if (mode) in_mode.emplace(*mode);
        const kavrelin::testing::FloatSnapshot before = kavrelin::testing::float_snapshot();
        for (const Scene& scene : *scenes) {
            const kavrelin::KavrelinEngine engine(scene.max_crop_size, scene.padding);
            results.push_back(engine.cluster_and_crop(scene.boxes, scene.width, scene.height, cfg));
        }
        environment_kept = kavrelin::testing::float_snapshot() == before;
    }

    const std::uint32_t canonical_nan = bits(std::numeric_limits<float>::quiet_NaN());
    Fnv1a hash;
    std::size_t crops = 0;
    for (std::size_t k = 0; k < scenes->size(); ++k) {
        const std::vector<BBox>& result = results[k];
        hash.fold(static_cast<std::uint32_t>(result.size()));
        for (const BBox& crop : result) {
            for (const float v : {crop.x1, crop.y1, crop.x2, crop.y2}) {
                const bool is_nan = (bits(v) & 0x7fffffffu) > 0x7f800000u;
                if (is_nan && bits(v) != canonical_nan) {
                    std::fprintf(stderr,
                                 "%s:%zu: a crop holds the NaN 0x%08x, not the canonical 0x%08x\n",
                                 path, (*scenes)[k].line_number, static_cast<unsigned>(bits(v)),
                                 static_cast<unsigned>(canonical_nan));
                    return 1;
                }
                hash.fold(bits(v));
            }
        }
        crops += result.size();
    }

    const std::string_view file_name = std::string_view(path).substr(
        std::string_view(path).find_last_of('/') + 1);  // npos + 1 is 0: the whole path
    const std::string in_mode = mode_name != nullptr ? std::string(" in ") + mode_name : "";
    std::printf("scene hash %.*s%s 0x%016llx: %zu scenes, %zu crops\n",
                static_cast<int>(file_name.size()), file_name.data(), in_mode.c_str(),
                static_cast<unsigned long long>(hash.hash), scenes->size(), crops);
    if (!environment_kept) {
        std::printf("the float environment after planning is not the one before it\n");
        return 1;
    }
    if (expected && *expected != hash.hash) {
        std::printf("expected 0x%016llx\n", static_cast<unsigned long long>(*expected));
        return 1;
    }
    return 0;
}
