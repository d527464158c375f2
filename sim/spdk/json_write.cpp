// Stand-in of SPDK's JSON writer: values and members of objects, compact or indented, with checks
// that names and values stand where JSON allows them.
#include "spdk/json.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

struct spdk_json_write_ctx {
    spdk_json_write_cb cb = nullptr;
    void* cb_ctx = nullptr;
    bool formatted = false;
    bool failed = false;
    // Open objects: whether a member was written, and whether a name waits for its value.
    struct Level {
        bool any = false;
        bool named = false;
    };
    std::vector<Level> levels;
    bool top_written = false;
};

namespace {

int emit(spdk_json_write_ctx* w, const std::string& text)
{
    if (w->failed)
        return -1;
    if (w->cb(w->cb_ctx, text.data(), text.size()) != 0)
        w->failed = true;
    return w->failed ? -1 : 0;
}

// A new line at the depth of the open objects (formatted output only).
void indent(const spdk_json_write_ctx* w, std::string* out)
{
    if (!w->formatted)
        return;
    out->push_back('\n');
    out->append(2 * w->levels.size(), ' ');
}

// Before a value: inside an object only after its name; at the top only once.
int begin_value(spdk_json_write_ctx* w)
{
    if (w->failed)
        return -1;
    if (w->levels.empty()) {
        if (w->top_written)
            w->failed = true;
        w->top_written = true;
        return w->failed ? -1 : 0;
    }
    auto& level = w->levels.back();
    if (!level.named) {
        w->failed = true;
        return -1;
    }
    level.named = false;
    return 0;
}

std::string quoted(const char* s)
{
    std::string out = "\"";
    for (const char* p = s; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int write_raw_value(spdk_json_write_ctx* w, const std::string& text)
{
    if (begin_value(w) != 0)
        return -1;
    return emit(w, text);
}

std::string vformat(const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

}  // namespace

extern "C" struct spdk_json_write_ctx* spdk_json_write_begin(spdk_json_write_cb write_cb, void* cb_ctx, uint32_t flags)
{
    auto* w = new (std::nothrow) spdk_json_write_ctx;
    if (w != nullptr) {
        w->cb = write_cb;
        w->cb_ctx = cb_ctx;
        w->formatted = (flags & SPDK_JSON_WRITE_FLAG_FORMATTED) != 0;
    }
    return w;
}

extern "C" int spdk_json_write_end(struct spdk_json_write_ctx* w)
{
    bool failed = w->failed || !w->levels.empty();
    if (!failed && w->formatted && w->top_written)
        failed = emit(w, "\n") != 0;
    delete w;
    return failed ? -1 : 0;
}

extern "C" int spdk_json_write_uint32(struct spdk_json_write_ctx* w, uint32_t val)
{
    return write_raw_value(w, std::to_string(val));
}

extern "C" int spdk_json_write_string(struct spdk_json_write_ctx* w, const char* val)
{
    return write_raw_value(w, quoted(val));
}

extern "C" int spdk_json_write_string_fmt(struct spdk_json_write_ctx* w, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return spdk_json_write_string(w, s.c_str());
}

extern "C" int spdk_json_write_object_begin(struct spdk_json_write_ctx* w)
{
    if (begin_value(w) != 0 || emit(w, "{") != 0)
        return -1;
    w->levels.push_back({});
    return 0;
}

extern "C" int spdk_json_write_object_end(struct spdk_json_write_ctx* w)
{
    if (w->failed || w->levels.empty() || w->levels.back().named) {
        w->failed = true;
        return -1;
    }
    bool any = w->levels.back().any;
    w->levels.pop_back();
    std::string text;
    if (any)
        indent(w, &text);
    text.push_back('}');
    return emit(w, text);
}

extern "C" int spdk_json_write_name(struct spdk_json_write_ctx* w, const char* name)
{
    if (w->failed || w->levels.empty() || w->levels.back().named) {
        w->failed = true;
        return -1;
    }
    auto& level = w->levels.back();
    std::string text = level.any ? "," : "";
    indent(w, &text);
    text += quoted(name);
    text += w->formatted ? ": " : ":";
    level.any = true;
    level.named = true;
    return emit(w, text);
}

extern "C" int spdk_json_write_named_uint32(struct spdk_json_write_ctx* w, const char* name, uint32_t val)
{
    return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_uint32(w, val);
}

extern "C" int spdk_json_write_named_string(struct spdk_json_write_ctx* w, const char* name, const char* val)
{
    return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_string(w, val);
}

extern "C" int spdk_json_write_named_string_fmt(struct spdk_json_write_ctx* w, const char* name, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return spdk_json_write_named_string(w, name, s.c_str());
}

extern "C" int spdk_json_write_named_object_begin(struct spdk_json_write_ctx* w, const char* name)
{
    return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_object_begin(w);
}
