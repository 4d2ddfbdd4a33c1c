#include "lib/markdown_document.h"

#include <dlfcn.h>
#include <md4c.h>

#include <exception>
#include <optional>

#include "lib/error.h"
#include "lib/utf8.h"
#include "lib/visible_text.h"

namespace tarvok {
namespace {

// md4c, loaded at the first rendering rather than linked: zib starts for every request, and
// most runs (an option, output to a pipe) never render.
constexpr const char* library_name = "libmd4c.so.0";

using ParseFunction = decltype(&md_parse);

struct Md4cLibrary {
    ParseFunction parse = nullptr;
    std::string failure;  // why it could not be loaded
};

const Md4cLibrary& md4c_library() {
    static const Md4cLibrary library = [] {
        // Never unloaded.
        Md4cLibrary loaded;
        void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
        void* symbol = handle ? dlsym(handle, "md_parse") : nullptr;
        if (symbol) {
            loaded.parse = reinterpret_cast<ParseFunction>(symbol);
        } else {
            const char* reason = dlerror();
            loaded.failure = std::string("cannot load ") + library_name + ": " +
                             (reason ? reason : "unknown reason");
        }
        return loaded;
    }();
    return library;
}

// The GitHub extensions we show; raw HTML stays text (NOHTML), and bare URLs stay text as well
// (no permissive autolinks): a URL is shown as written either way.
constexpr unsigned parser_flags =
    MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_NOHTML;

// The named references that answers use; any other name stays as written.
struct NamedEntity {
    std::string_view name;
    char32_t code_point;
};
constexpr NamedEntity named_entities[] = {
    {"AElig", 0xC6},   {"Aacute", 0xC1},   {"Agrave", 0xC0},  {"Auml", 0xC4},    {"Ccedil", 0xC7},
    {"Eacute", 0xC9},  {"Ouml", 0xD6},     {"Uuml", 0xDC},    {"aacute", 0xE1},  {"acirc", 0xE2},
    {"aelig", 0xE6},   {"agrave", 0xE0},   {"amp", 0x26},     {"apos", 0x27},    {"auml", 0xE4},
    {"bull", 0x2022},  {"ccedil", 0xE7},   {"cent", 0xA2},    {"check", 0x2713}, {"copy", 0xA9},
    {"darr", 0x2193},  {"deg", 0xB0},      {"divide", 0xF7},  {"eacute", 0xE9},  {"ecirc", 0xEA},
    {"egrave", 0xE8},  {"euml", 0xEB},     {"euro", 0x20AC},  {"ge", 0x2265},    {"gt", 0x3E},
    {"harr", 0x2194},  {"hellip", 0x2026}, {"iacute", 0xED},  {"infin", 0x221E}, {"larr", 0x2190},
    {"laquo", 0xAB},   {"ldquo", 0x201C},  {"le", 0x2264},    {"lsquo", 0x2018}, {"lt", 0x3C},
    {"mdash", 0x2014}, {"micro", 0xB5},    {"middot", 0xB7},  {"nbsp", 0xA0},    {"ndash", 0x2013},
    {"ne", 0x2260},    {"ntilde", 0xF1},   {"oacute", 0xF3},  {"ouml", 0xF6},    {"para", 0xB6},
    {"plusmn", 0xB1},  {"pound", 0xA3},    {"quot", 0x22},    {"raquo", 0xBB},   {"rarr", 0x2192},
    {"rdquo", 0x201D}, {"reg", 0xAE},      {"rsquo", 0x2019}, {"sect", 0xA7},    {"szlig", 0xDF},
    {"times", 0xD7},   {"trade", 0x2122},  {"uacute", 0xFA},  {"uarr", 0x2191},  {"uuml", 0xFC},
    {"yen", 0xA5},
};

std::optional<char32_t> numeric_reference(std::string_view digits) {
    const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
    if (hex) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    char32_t value = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never overflows
    }
    return value;
}

// The text of an attribute (a link's destination), its references decoded.
std::string attribute_text(const MD_ATTRIBUTE& attribute) {
    std::string text;
    // md4c leaves the parts unset for an empty attribute (a fence without an info string).
    if (attribute.size == 0 || !attribute.substr_offsets) return text;
    for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
        const std::string_view part(attribute.text + attribute.substr_offsets[i],
                                    attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
        switch (attribute.substr_types[i]) {
            case MD_TEXT_ENTITY:
                text += decode_entity(part);
                break;
            case MD_TEXT_NULLCHAR:
                append_utf8(replacement_character, text);
                break;
            default:
                text += part;
        }
    }
    return text;
}

// Builds the tree from md4c's events. Containers being filled are a stack of pointers into the
// tree; a block is only appended to the innermost one, so the pointers stay valid.
class TreeBuilder {
public:
    explicit TreeBuilder(MarkdownDocument& document) : document_(document) {}

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        end_implicit_paragraph();
        switch (type) {
            case MD_BLOCK_DOC:
                return;
            case MD_BLOCK_QUOTE:
                open(BlockKind::quote);
                return;
            case MD_BLOCK_UL:
                open(BlockKind::list);
                return;
            case MD_BLOCK_OL: {
                const auto* ol = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
                MarkdownBlock& list = open(BlockKind::list);
                list.ordered = true;
                list.start = ol->start;
                list.delimiter = ol->mark_delimiter;
                return;
            }
            case MD_BLOCK_LI: {
                const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
                MarkdownBlock& item = open(BlockKind::item);
                if (li->is_task)
                    item.task = li->task_mark == ' ' ? TaskState::open : TaskState::done;
                return;
            }
            case MD_BLOCK_HR:
                open(BlockKind::rule);
                return;
            case MD_BLOCK_H:
                open(BlockKind::heading).level =
                    static_cast<int>(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
                start_text();
                return;
            case MD_BLOCK_CODE: {
                const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
                MarkdownBlock& block = open(BlockKind::code);
                block.fenced = code->fence_char != 0;
                block.language = make_visible(attribute_text(code->lang), Visibility::reading);
                return;
            }
            case MD_BLOCK_HTML:  // not produced under NOHTML; shown as a paragraph if ever
            case MD_BLOCK_P:
                open(BlockKind::paragraph);
                start_text();
                return;
            case MD_BLOCK_TABLE:
                open(BlockKind::table);
                return;
            case MD_BLOCK_THEAD:
                in_head_ = true;
                return;
            case MD_BLOCK_TBODY:
                in_head_ = false;
                return;
            case MD_BLOCK_TR: {
                MarkdownBlock& table = top();
                table.rows.emplace_back();
                if (in_head_) ++table.header_rows;
                return;
            }
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: {
                MarkdownBlock& table = top();
                std::vector<StyledLines>& row = table.rows.back();
                if (table.rows.size() == 1) {
                    const auto align = static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align;
                    table.alignment.push_back(align == MD_ALIGN_CENTER  ? CellAlignment::center
                                              : align == MD_ALIGN_RIGHT ? CellAlignment::right
                                                                        : CellAlignment::left);
                }
                row.emplace_back();
                text_ = &row.back();
                text_->emplace_back();
                return;
            }
        }
    }

    void leave_block(MD_BLOCKTYPE type) {
        end_implicit_paragraph();
        switch (type) {
            case MD_BLOCK_DOC:
            case MD_BLOCK_THEAD:
            case MD_BLOCK_TBODY:
            case MD_BLOCK_TR:
                return;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                text_ = nullptr;
                return;
            case MD_BLOCK_QUOTE:
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
            case MD_BLOCK_LI:
                // The innermost containers are the flattened ones, and they end first.
                if (flattened_ > 0) {
                    --flattened_;
                    return;
                }
                --containers_;
                stack_.pop_back();
                return;
            default:
                text_ = nullptr;
                stack_.pop_back();
        }
    }

    void enter_span(MD_SPANTYPE type, void* detail) {
        switch (type) {
            case MD_SPAN_EM:
                ++emphasis_;
                break;
            case MD_SPAN_STRONG:
                ++strong_;
                break;
            case MD_SPAN_DEL:
                ++strikethrough_;
                break;
            case MD_SPAN_CODE:
                ++code_;
                break;
            case MD_SPAN_A:
                links_.push_back(
                    {attribute_text(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href), {}});
                break;
            case MD_SPAN_IMG:
                links_.push_back(
                    {attribute_text(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src), {}});
                break;
            default:
                break;
        }
    }

    void leave_span(MD_SPANTYPE type) {
        switch (type) {
            case MD_SPAN_EM:
                --emphasis_;
                break;
            case MD_SPAN_STRONG:
                --strong_;
                break;
            case MD_SPAN_DEL:
                --strikethrough_;
                break;
            case MD_SPAN_CODE:
                --code_;
                break;
            case MD_SPAN_A:
            case MD_SPAN_IMG: {
                Link link = std::move(links_.back());
                links_.pop_back();
                // An autolink (<https://...>) shows its address once.
                const bool shown = link.text == link.address ||
                                   "mailto:" + link.text == link.address || link.address.empty();
                if (!shown) {
                    const std::string address = make_visible(link.address, Visibility::reading);
                    append_run(" (" + address + ")", text_address);
                }
                break;
            }
            default:
                break;
        }
    }

    void text(MD_TEXTTYPE type, std::string_view text) {
        if (top_is(BlockKind::code)) {
            if (type == MD_TEXT_NULLCHAR)
                append_utf8(replacement_character, top().code);
            else
                top().code += text;
            return;
        }
        switch (type) {
            case MD_TEXT_SOFTBR:
            case MD_TEXT_BR:
                if (code_ > 0) {  // a line end inside a code span is a blank
                    append_text(" ");
                } else if (ensure_text()) {
                    text_->emplace_back();
                }
                return;
            case MD_TEXT_NULLCHAR: {
                std::string replacement;
                append_utf8(replacement_character, replacement);
                append_text(replacement);
                return;
            }
            case MD_TEXT_ENTITY:
                append_text(decode_entity(text));
                return;
            default:
                append_text(text);
        }
    }

private:
    struct Link {
        std::string address;
        std::string text;  // the link's text as written, to compare with the address
    };

    MarkdownBlock& top() { return *stack_.back(); }
    bool top_is(BlockKind kind) const { return !stack_.empty() && stack_.back()->kind == kind; }

    std::vector<MarkdownBlock>& siblings() {
        return stack_.empty() ? document_.blocks : stack_.back()->children;
    }

    static bool is_container(BlockKind kind) {
        return kind == BlockKind::quote || kind == BlockKind::list || kind == BlockKind::item;
    }

    MarkdownBlock& open(BlockKind kind) {
        if (is_container(kind)) {
            if (containers_ == max_containers) {
                // Nested too deep: what it holds goes into the container around it.
                ++flattened_;
                flattened_block_ = MarkdownBlock{};
                return flattened_block_;
            }
            ++containers_;
        }
        std::vector<MarkdownBlock>& blocks = siblings();
        blocks.emplace_back();
        blocks.back().kind = kind;
        stack_.push_back(&blocks.back());
        return blocks.back();
    }

    void start_text() {
        text_ = &top().text;
        text_->emplace_back();
    }

    // Text where no paragraph is open: the text of an item in a tight list, which md4c gives
    // without a paragraph around it (also when the item was flattened into the container
    // around it). It becomes one.
    bool ensure_text() {
        if (text_) return true;
        if (top_is(BlockKind::code) || top_is(BlockKind::table)) return false;
        open(BlockKind::paragraph);
        start_text();
        implicit_paragraph_ = true;
        return true;
    }

    void end_implicit_paragraph() {
        if (!implicit_paragraph_) return;
        implicit_paragraph_ = false;
        text_ = nullptr;
        stack_.pop_back();
    }

    unsigned style() const {
        unsigned s = text_plain;
        if (emphasis_ > 0) s |= text_emphasis;
        if (strong_ > 0) s |= text_strong;
        if (strikethrough_ > 0) s |= text_strikethrough;
        if (code_ > 0) s |= text_code;
        if (!links_.empty()) s |= text_link;
        return s;
    }

    void append_text(std::string_view text) {
        for (Link& link : links_) link.text += text;
        append_run(text, style());
    }

    void append_run(std::string_view text, unsigned style) {
        if (text.empty() || !ensure_text()) return;
        std::vector<StyledRun>& line = text_->back();
        if (!line.empty() && line.back().style == style)
            line.back().text += text;
        else
            line.push_back({std::string(text), style});
    }

    // Containers nested deeper than this are flattened into the one around them, so that the
    // tree, and the layout that walks it, stay shallow whatever the text.
    static constexpr int max_containers = 32;

    MarkdownDocument& document_;
    std::vector<MarkdownBlock*> stack_;
    int containers_ = 0;             // quotes, lists and items on the stack
    int flattened_ = 0;              // containers entered, and not yet left, beyond the limit
    MarkdownBlock flattened_block_;  // what a flattened container's details go into
    StyledLines* text_ = nullptr;    // where inline text goes
    bool implicit_paragraph_ = false;
    bool in_head_ = false;
    // How many spans of each kind are open around the text.
    int emphasis_ = 0;
    int strong_ = 0;
    int strikethrough_ = 0;
    int code_ = 0;
    std::vector<Link> links_;
};

struct Parse {
    TreeBuilder tree;
    std::exception_ptr failure;
};

}  // namespace

std::string decode_entity(std::string_view entity) {
    std::string_view name = entity;
    if (name.size() < 3 || name.front() != '&' || name.back() != ';') return std::string(entity);
    name = name.substr(1, name.size() - 2);
    std::optional<char32_t> code_point;
    if (name.front() == '#') {
        code_point = numeric_reference(name.substr(1));
        // As CommonMark asks: NUL, surrogates and values out of range become U+FFFD.
        if (code_point && (*code_point == 0 || is_surrogate(*code_point) || *code_point > 0x10FFFF))
            code_point = replacement_character;
    } else {
        for (const NamedEntity& known : named_entities)
            if (known.name == name) code_point = known.code_point;
    }
    if (!code_point) return std::string(entity);
    std::string text;
    append_utf8(*code_point, text);
    return make_visible(text, Visibility::reading);
}

namespace {

// Runs one event of md4c's. Nothing may be thrown through md4c, which is C: a failure (out of
// memory) is kept and ends the parse.
template <typename Event>
int handle(void* userdata, Event event) {
    Parse& parse = *static_cast<Parse*>(userdata);
    try {
        event(parse.tree);
        return 0;
    } catch (...) {
        parse.failure = std::current_exception();
        return 1;
    }
}

}  // namespace

MarkdownDocument read_markdown(std::string_view text) {
    MarkdownDocument document;
    Parse parse{TreeBuilder(document), nullptr};
    MD_PARSER parser{};
    parser.flags = parser_flags;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* userdata) {
        return handle(userdata, [&](TreeBuilder& tree) { tree.enter_block(type, detail); });
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* userdata) {
        return handle(userdata, [&](TreeBuilder& tree) { tree.leave_block(type); });
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* userdata) {
        return handle(userdata, [&](TreeBuilder& tree) { tree.enter_span(type, detail); });
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* userdata) {
        return handle(userdata, [&](TreeBuilder& tree) { tree.leave_span(type); });
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* userdata) {
        return handle(userdata,
                      [&](TreeBuilder& tree) { tree.text(type, std::string_view(data, size)); });
    };
    const Md4cLibrary& md4c = md4c_library();
    if (!md4c.parse) throw Error(md4c.failure);
    const int status = md4c.parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &parse);
    if (parse.failure) std::rethrow_exception(parse.failure);
    if (status != 0) throw Error("the Markdown parser failed (out of memory)");
    return document;
}

}  // namespace tarvok
