/*
 * Loads, checks and stores the hotkey and HUD settings and answers the page commands for them.
 * Files pass through a streaming reader that refuses the whole record at the first misfit; the
 * hotkey then falls back to its defaults, and the HUD switches are reported as null. The hotkey is
 * served from managed state behind a mutex, while the HUD switches are read from their file on
 * each request. Writing is best effort: a failure is not reported to the page.
 */
#include "core/preferences.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/hotkeys.h"
#include "core/hud_state.h"
#include "framework/args.h"
#include "framework/utf8.h"
#include "platform/posix/private_files.h"

namespace dictella {
namespace {

constexpr const char *kHotkeyFile = "hotkey.json";
constexpr const char *kHudPrefsFile = "hud_prefs.json";

// ----- Reading ------------------------------------------------------------------------------

enum class FieldType { String, Bool };

// The position in the list matters: it is the field's index in the result and its place in the
// array form.
struct FieldSpec {
    const char *name;
    FieldType type;
};

// What a field was given: the text of a string field or the value of a boolean one.
struct FieldValue {
    // Tells a missing field from one that was given as false or as an empty text.
    bool present = false;
    std::string text;
    bool flag = false;
};

// A scalar as the reader met it.
struct Scalar {
    // Other covers null and numbers. No field accepts them, but an unknown member may hold them.
    enum class Kind { String, Bool, Other } kind = Kind::Other;
    std::string text;
    bool flag = false;
};

// Reads a record of scalar fields, given either as an object keyed by field name or as an
// array in field order, without building a document: only the top level is looked at, and
// what lies under an unknown member is skipped however deep it goes.
class RecordReader {
  public:
    // The field list is kept by reference and must outlive the reader. Nothing resets the
    // counters, so a reader serves one read.
    explicit RecordReader(const std::vector<FieldSpec> &fields)
        : fields_(fields), values_(fields.size()), seen_(fields.size(), false) {}

    // Gives one value per field in list order, or nothing if any callback refused or text follows
    // the JSON value. array_min counts for the array form only: with 2, a one-element array is
    // refused; with 0, [] is accepted and leaves each field absent. For an object the caller
    // checks which fields are present.
    std::optional<std::vector<FieldValue>> read(std::string_view bytes, size_t array_min) {
        // A byte-order mark is not JSON white space.
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
        if (!Json::sax_parse(bytes.begin(), bytes.end(), this)) return std::nullopt;
        if (top_ == Top::Array && elements_ < array_min) return std::nullopt;
        return values_;
    }

    bool null() { return scalar(Scalar{}); }
    bool boolean(bool value) { return scalar(Scalar{Scalar::Kind::Bool, {}, value}); }
    bool number_integer(Json::number_integer_t) { return scalar(Scalar{}); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(Scalar{}); }
    bool number_float(Json::number_float_t, const std::string &) { return scalar(Scalar{}); }
    bool string(std::string &value) {
        return scalar(Scalar{Scalar::Kind::String, std::move(value), false});
    }
    // JSON text has no binary values; the parser's interface merely asks for this callback.
    bool binary(Json::binary_t &) { return false; }
    bool start_object(size_t) { return open(Top::Object); }
    bool start_array(size_t) { return open(Top::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string &name) {
        // Depth 1 is the inside of the outermost object; names further down belong to a skipped
        // member.
        if (depth_ != 1) return true;
        current_ = kUnknown;
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (name != fields_[i].name) continue;
            // So {"save":true,"save":false} is refused as a whole rather than letting one of the
            // two win. Unknown names may repeat.
            if (seen_[i]) return false;  // a member named twice
            seen_[i] = true;
            current_ = i;
        }
        return true;
    }
    // Returning false makes the parse report failure instead of throwing.
    bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &) {
        return false;
    }

  private:
    enum class Top { None, Object, Array };
    static constexpr size_t kUnknown = SIZE_MAX;

    // Which field a value at the top level fills, or kUnknown for one that is skipped; none
    // when no value may stand here.
    std::optional<size_t> slot() {
        // key() ran just before this value and left the matching field there.
        if (top_ == Top::Object) return current_;
        if (elements_ >= fields_.size()) return std::nullopt;  // too many elements
        return elements_++;
    }

    bool scalar(Scalar value) {
        if (depth_ == 0) return false;  // the file must hold an object or an array
        // Lies inside a skipped container, so its type does not matter.
        if (depth_ > 1) return true;
        auto field = slot();
        if (!field) return false;
        if (*field == kUnknown) return true;
        FieldType want = fields_[*field].type;
        // A wrong type spoils the whole record: {"save":1} is refused, while {"other":1} passes
        // because its member is unknown.
        if (value.kind != (want == FieldType::String ? Scalar::Kind::String : Scalar::Kind::Bool))
            return false;
        values_[*field] = FieldValue{true, std::move(value.text), value.flag};
        return true;
    }

    // Only an unknown object member may hold a container; in the array form each place belongs to
    // a field, so any nested container is refused. Deeper down only the depth is counted. In
    // {"x":{"save":false},"paste":true} the inner "save" is passed over at depth 2, and "paste" is
    // read once the depth is back at 1.
    bool open(Top kind) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1) {
            auto field = slot();
            if (!field || *field != kUnknown) return false;  // no field holds a container
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    const std::vector<FieldSpec> &fields_;
    std::vector<FieldValue> values_;
    std::vector<bool> seen_;
    Top top_ = Top::None;
    size_t depth_ = 0;
    size_t elements_ = 0;
    size_t current_ = kUnknown;
};

std::optional<std::string> read_whole_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // An empty file sets the fail bit on the output stream only, so the result is an empty text,
    // which the parser then refuses.
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

// Best effort, and all or nothing: the text goes to a file beside the target that then
// replaces it, so a write that fails half-way (a full disk) leaves the old file as it was.
void write_whole_file(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::path partial = path;
    // The process id keeps two running processes from writing the same partial file. Being in the
    // target's folder, the file can be renamed without crossing file systems.
    partial += ".partial-" + std::to_string(::getpid());
    std::error_code ignored;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a write error that shows up only then is still caught by
        // the test below.
        out.close();
        if (!out) {
            std::filesystem::remove(partial, ignored);
            return;
        }
    }
    // The rename replaces the target in one step, so a reader sees either the old text or the new
    // one. If it fails, only the partial file is removed.
    std::filesystem::rename(partial, path, ignored);
    if (ignored) std::filesystem::remove(partial, ignored);
}

std::string json_string(const std::string &text) {
    // Bytes that are not valid UTF-8 become the replacement character; the default handler would
    // throw.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::filesystem::path> config_file(const AppHandle &app, const char *name) {
    auto folder =
        posix::create_app_folder(app->folders().app_config_dir(), app->folders().temp_dir());
    if (!folder) return folder.status();
    return *folder / name;
}

// An unresolved folder looks the same to the caller as a file that cannot be opened.
std::optional<std::string> read_config_file(const Result<std::filesystem::path> &path) {
    return path ? read_whole_file(path.value()) : std::nullopt;
}

void write_config_file(const Result<std::filesystem::path> &path, const std::string &text) {
    if (path) write_whole_file(path.value(), text);
}

ManagedHotkeyConfig &managed_hotkey(const AppHandle &app) {
    return required_state<ManagedHotkeyConfig>(app, "the hotkey configuration");
}

// Whatever is not exactly the hold mode, an empty text included, becomes toggle.
std::string normalised_mode(const std::string &mode) {
    return mode == kHoldMode ? mode : kToggleMode;
}

}  // namespace

Json to_json(const HotkeyConfig &config) {
    return Json{{"shortcut", config.shortcut}, {"mode", config.mode}};
}

Json to_json(const HudPrefs &prefs) {
    return Json{{"save", prefs.save}, {"paste", prefs.paste}};
}

// Both fields must be there, in either form. Their contents are not judged here: a blank shortcut
// or an unknown mode passes and is corrected by load_hotkey_config.
std::optional<HotkeyConfig> parse_hotkey_config(std::string_view bytes) {
    static const std::vector<FieldSpec> fields{{"shortcut", FieldType::String},
                                               {"mode", FieldType::String}};
    RecordReader reader(fields);
    auto values = reader.read(bytes, 2);
    if (!values || !(*values)[0].present || !(*values)[1].present) return std::nullopt;
    return HotkeyConfig{std::move((*values)[0].text), std::move((*values)[1].text)};
}

// Absent fields keep their defaults: {"save":false} gives save off and paste on, and {} gives both
// on. A field of the wrong type makes the result empty instead.
std::optional<HudPrefs> parse_hud_prefs(std::string_view bytes) {
    static const std::vector<FieldSpec> fields{{"save", FieldType::Bool},
                                               {"paste", FieldType::Bool}};
    RecordReader reader(fields);
    auto values = reader.read(bytes, 0);
    if (!values) return std::nullopt;
    HudPrefs prefs;
    if ((*values)[0].present) prefs.save = (*values)[0].flag;
    if ((*values)[1].present) prefs.paste = (*values)[1].flag;
    return prefs;
}

std::string hotkey_config_file_text(const HotkeyConfig &config) {
    // The layout is put together by hand, but both texts go through the JSON writer, so quotes and
    // backslashes in them are escaped.
    return "{\n  \"shortcut\": " + json_string(config.shortcut) +
           ",\n  \"mode\": " + json_string(config.mode) + "\n}";
}

std::string hud_prefs_file_text(const HudPrefs &prefs) {
    return std::string("{\"save\":") + (prefs.save ? "true" : "false") +
           ",\"paste\":" + (prefs.paste ? "true" : "false") + "}";
}

Result<std::filesystem::path> hotkey_config_path(const AppHandle &app) {
    return config_file(app, kHotkeyFile);
}

Result<std::filesystem::path> hud_prefs_path(const AppHandle &app) {
    return config_file(app, kHudPrefsFile);
}

HotkeyConfig load_hotkey_config(const AppHandle &app) {
    std::optional<std::string> bytes = read_config_file(hotkey_config_path(app));
    if (!bytes) return {};
    std::optional<HotkeyConfig> stored = parse_hotkey_config(*bytes);
    if (!stored) return {};
    // The corrections are made on this copy only; the file keeps what it held until the next set
    // command.
    HotkeyConfig config = *stored;
    if (utf8::trim(config.shortcut).empty()) config.shortcut = kDefaultShortcut;
    config.mode = normalised_mode(config.mode);
    return config;
}

void get_hotkey_command(const AppHandle &app, Call call) {
    ManagedHotkeyConfig &managed = managed_hotkey(app);
    HotkeyConfig copy;
    {
        // Only the copy is made under the lock; the answer goes out after it is released, so the
        // responder never runs with the mutex held.
        std::lock_guard lock(managed.mutex);
        copy = managed.config;
    }
    call.responder->resolve(to_json(copy));
}

// The order matters: the arguments are checked, the shortcut is registered, and only then do the
// managed state and the file change. A combination that cannot be registered is reported to the
// page and leaves both as they were.
void set_hotkey_command(const AppHandle &app, Call call) {
    auto shortcut = framework::arg_string(call, "shortcut");
    if (!shortcut) return call.responder->reject(shortcut.error());
    auto mode = framework::arg_string(call, "mode");
    if (!mode) return call.responder->reject(mode.error());

    // Trimmed before the test, so a shortcut of blanks alone counts as empty.
    HotkeyConfig next{std::string(utf8::trim(*shortcut)), normalised_mode(*mode)};
    if (next.shortcut.empty()) return call.responder->reject("Пустая комбинация");
    Status bound = register_hotkey(app, next.shortcut, next.mode);
    if (!bound) return call.responder->reject(bound.error());

    ManagedHotkeyConfig &managed = managed_hotkey(app);
    {
        std::lock_guard lock(managed.mutex);
        managed.config = next;
    }
    // Written from the local copy outside the lock, so file access does not hold up other users of
    // the configuration. If the write fails, the new hotkey still holds in memory.
    write_config_file(hotkey_config_path(app), hotkey_config_file_text(next));
    // The page gets the values as stored: " F9 " with an unknown mode comes back as "F9" with
    // toggle.
    call.responder->resolve(to_json(next));
}

void get_hud_prefs_command(const AppHandle &app, Call call) {
    std::optional<std::string> bytes = read_config_file(hud_prefs_path(app));
    std::optional<HudPrefs> prefs = bytes ? parse_hud_prefs(*bytes) : std::nullopt;
    // Null covers both a missing and an invalid file, which leaves the choice of defaults to the
    // page.
    call.responder->resolve(prefs ? to_json(*prefs) : Json(nullptr));
}

void set_hud_prefs_command(const AppHandle &app, Call call) {
    auto save = framework::arg_bool(call, "save");
    if (!save) return call.responder->reject(save.error());
    auto paste = framework::arg_bool(call, "paste");
    if (!paste) return call.responder->reject(paste.error());

    HudPrefs prefs{*save, *paste};
    // Comes before the event and the answer, so a page that asks again on either finds the new
    // values once the write has succeeded.
    write_config_file(hud_prefs_path(app), hud_prefs_file_text(prefs));
    (void)app->emit("hud-prefs", to_json(prefs));
    call.responder->resolve(to_json(prefs));
}

}  // namespace dictella
