#include "option_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <x265.h>

#include "forked_call.h"
#include "standard_error_capture.h"
#include "thread_start_watch.h"
#include "working_directory.h"
#include "worker_rules.h"
#include "x265_command_line.h"
#include "x265_encoder.h"
#include "x265_options.h"

namespace vctl {

namespace {

// Without options the library's defaults are the medium preset; the worker
// takes no empty text.
constexpr std::string_view kDefaultText = "--preset medium";
// What begins an item of the worker's text, wherever it stands.
constexpr std::string_view kItemStart = "--";
// Ahead of a text, keeps the library's own messages off standard error
// (the preset call resets the parameters, so the option pass must say it);
// the text's own log level still wins.
constexpr std::string_view kQuietItem = "--log-level none ";

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool begins_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string_view> split_at_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_blank(text[pos]))
            ++pos;
        const std::size_t begin = pos;
        while (pos < text.size() && !is_blank(text[pos]))
            ++pos;
        if (pos > begin)
            words.push_back(text.substr(begin, pos - begin));
    }
    return words;
}

// A word that an option of unknown kind may take as its value: anything
// but another option (a negative number is a value).
bool looks_like_value(std::string_view word) {
    if (word.empty() || word[0] != '-')
        return true;
    return word.size() > 1 && (std::isdigit(static_cast<unsigned char>(word[1])) != 0 || word[1] == '.');
}

// The module's own 16-bit input marker, a flag that no command line knows.
bool is_module_flag(std::string_view name) {
    return name == vellcore::marker_16bit.substr(kItemStart.size());
}

// What the command line makes of a written long name; the module's marker
// is a flag of its own.
long_option_match command_line_name(std::string_view written) {
    if (is_module_flag(written))
        return {written, cli_value::none, {}};
    return match_long_option(written);
}

// The names of an ambiguous beginning, for its refusal.
std::string ambiguity_reason(const std::vector<std::string_view>& candidates) {
    std::string reason = "ambiguous: x265's command line has";
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        reason += k == 0 ? " --" : (k + 1 == candidates.size() ? " and --" : ", --");
        reason += candidates[k];
    }
    return reason;
}

class command_line_reader {
public:
    command_line_reader(std::string_view text, std::vector<text_option>& options)
        : words_(split_at_blanks(text)), options_(options) {}

    option_problems read() {
        while (at_ < words_.size()) {
            const std::string_view word = words_[at_++];
            if (word == kItemStart)
                end_of_options();
            else if (begins_with(word, kItemStart))
                long_option(word);
            else if (word.size() > 1 && word[0] == '-')
                short_options(word);
            else
                not_an_option(word);
        }
        return std::move(problems_);
    }

private:
    const std::string_view* next() const { return at_ < words_.size() ? &words_[at_] : nullptr; }

    // The command line takes the next word as the value whatever it is; a
    // word that begins an item of the worker's text is a value forgotten.
    std::optional<std::string_view> take_next_value() {
        const std::string_view* word = next();
        if (word == nullptr || begins_with(*word, kItemStart))
            return std::nullopt;
        ++at_;
        return *word;
    }

    // As getopt_long: the name in full or shortened, then its value. A name
    // the command line does not know is one of the library's alone, which
    // takes a value when one follows.
    void long_option(std::string_view word) {
        const std::string_view body = word.substr(kItemStart.size());
        const std::size_t eq = body.find('=');
        const std::string_view written_name = body.substr(0, eq);
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos)
            value = body.substr(eq + 1);
        if (written_name.empty())
            return refuse(word, "no option name");
        const long_option_match match = command_line_name(written_name);
        if (!match.candidates.empty())
            return refuse_ambiguous(word, value.has_value(), match.candidates);
        const bool library_only = match.name.empty();
        const std::string_view name = library_only ? written_name : match.name;
        const bool takes_value = library_only ? value || (next() != nullptr && looks_like_value(*next()))
                                              : match.kind == cli_value::required;
        if (!takes_value) {
            if (value)
                return refuse(word, "takes no value");
            return add(name, std::nullopt, word);
        }
        if (value)
            return add(name, value, word);
        value = take_next_value();
        if (!value)
            return refuse(word, "needs a value");
        add(name, value, std::string(word) + " " + std::string(*value));
    }

    // Refused with its value, when one of the names it may stand for takes
    // the word that follows.
    void refuse_ambiguous(std::string_view word, bool inline_value, const std::vector<std::string_view>& candidates) {
        std::string written(word);
        const bool any_takes_value = std::any_of(candidates.begin(), candidates.end(), [](std::string_view c) {
            cli_value kind = cli_value::none;
            return find_long_option(c, kind) && kind == cli_value::required;
        });
        if (!inline_value && any_takes_value && next() != nullptr && looks_like_value(*next()))
            written += " " + std::string(words_[at_++]);
        refuse(written, ambiguity_reason(candidates));
    }

    // A cluster of short options: flags, then at most one option with its
    // value, glued ("-F4") or in the next word ("-F 4").
    void short_options(std::string_view word) {
        for (std::size_t k = 1; k < word.size(); ++k) {
            const std::string written{'-', word[k]};
            const std::string_view name = long_name_of_short(word[k]);
            cli_value kind = cli_value::none;
            if (name.empty() || !find_long_option(name, kind))
                return refuse(written, "x265 has no such short option");
            if (kind == cli_value::none) {
                add(name, std::nullopt, written);
                continue;
            }
            const std::string_view glued = word.substr(k + 1);
            if (!glued.empty())
                return add(name, glued, written + std::string(glued));
            const std::optional<std::string_view> value = take_next_value();
            if (!value)
                return refuse(written, "needs a value");
            return add(name, value, written + " " + std::string(*value));
        }
    }

    void end_of_options() {
        while (at_ < words_.size())
            not_an_option(words_[at_++]);
    }

    void not_an_option(std::string_view word) {
        refuse(word, "not an option (a value follows its option and holds no blank; INPUT and OUTPUT are "
                     "vellcore-ctl's own arguments)");
    }

    void add(std::string_view name, std::optional<std::string_view> value, std::string_view written) {
        if (value && value->empty())
            return refuse(written, "needs a value");
        if (name.find(kItemStart) != std::string_view::npos ||
            (value && value->find(kItemStart) != std::string_view::npos))
            return refuse(written, "holds \"--\", which would begin another option in the worker's text");
        options_.push_back(
            {std::string(name), value ? std::optional<std::string>(*value) : std::nullopt, std::string(written)});
    }

    void refuse(std::string_view written, std::string reason) { problems_.push_back({std::string(written), reason}); }

    std::vector<std::string_view> words_;
    std::size_t at_ = 0;
    std::vector<text_option>& options_;
    option_problems problems_;
};

// As the command line reads --frames: a whole C integer, decimal, hex or
// octal, with a sign; it takes a negative count, or one past the range, as
// no limit.
bool parse_frame_count(const std::string& text, std::uint64_t& frames) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0')
        return false;
    frames = errno == ERANGE || v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return true;
}

std::string joined_names(const char* const* names) {
    std::string text;
    for (; *names != nullptr; ++names) {
        if (!text.empty())
            text += ' ';
        text += *names;
    }
    return text;
}

// A parameter set of the library, freed with it.
class scratch_param {
public:
    explicit scratch_param(const x265_api* api) : api_(api), param_(api->param_alloc()) {
        if (param_ != nullptr)
            api_->param_default(param_);
    }
    ~scratch_param() {
        vellcore::free_param(api_, param_);
    }
    scratch_param(const scratch_param&) = delete;
    scratch_param& operator=(const scratch_param&) = delete;
    x265_param* get() const { return param_; }

private:
    const x265_api* api_;
    x265_param* param_;
};

vellcore::encode_open_params open_head(const input_facts& input) {
    vellcore::encode_open_params head{};
    head.width = input.width;
    head.height = input.height;
    head.fps_num = input.fps_num;
    head.fps_den = input.fps_den;
    head.annex_b = input.annex_b ? 1 : 0;
    return head;
}

// The module's own text of an error without its source tag.
std::string module_reason(const char* what) {
    const std::string text = what;
    const std::string tag = "module_h265_encode ";
    return begins_with(text, tag) ? text.substr(tag.size()) : text;
}

// The worker's set-up of an open of options on param, with the library's
// own messages kept off standard error. Throws as the set-up does.
vellcore::encoder_setup quiet_setup(const x265_api* api, x265_param* param, const vellcore::encode_open_params& head,
                                    const std::vector<text_option>& options) {
    return vellcore::setup_encoder_param(api, param, head, std::string(kQuietItem) + worker_text(options));
}

// The option to blame for a refusal of the whole text: the last of the
// first options that are refused, found by asking with ever more of them.
// None when the job is refused without options too, or when no beginning
// of the text is refused.
template <typename Refused>
const text_option* first_refused(const std::vector<text_option>& options, Refused refused) {
    for (std::size_t k = 0; k <= options.size(); ++k) {
        const std::vector<text_option> first(options.begin(), options.begin() + static_cast<std::ptrdiff_t>(k));
        if (refused(first))
            return k == 0 ? nullptr : &options[k - 1];
    }
    return nullptr;
}

// The set-up threw (the module refuses a size, a rate, or options that
// change the pictures it reads).
option_problem blame_setup_failure(const x265_api* api, const std::vector<text_option>& options,
                                   const vellcore::encode_open_params& head, const char* what) {
    const std::string reason = module_reason(what);
    const text_option* blamed = first_refused(options, [&](const std::vector<text_option>& some) {
        scratch_param param(api);
        if (param.get() == nullptr)
            return false;
        try {
            quiet_setup(api, param.get(), head, some);
        } catch (const std::exception&) {
            return true;
        }
        return false;
    });
    if (blamed != nullptr)
        return {blamed->written, "the encode module refuses it (" + reason + ")"};
    return {"", "the encode module refuses the job (" + reason + ")"};
}

// Whether the library opens an encoder of param, as the worker's open will;
// reason gets the library's error lines when it does not. The encoder is
// closed at once and writes none of the files the options name: the CSV
// log, analysis data and multi-pass statistics are left out of this open
// (statistics to read are still read, so a missing file is refused).
bool open_and_close(const x265_api* api, x265_param* param, std::string& reason) {
    // Made in the child only, whose copy of param goes with it.
    param->csvfn = nullptr;
    param->analysisSave = nullptr;
    param->rc.bStatWrite = 0;
    // Its reasons, and none of the lines the worker's own open will print.
    param->logLevel = X265_LOG_ERROR;
    platform::standard_error_capture capture(platform::standard_error_capture::afterwards::drop);
    x265_encoder* encoder = api->encoder_open(param);
    const std::string log = capture.finish();
    if (encoder == nullptr)
        reason = vellcore::library_error_reason(log);
    else
        api->encoder_close(encoder);
    api->cleanup();
    return encoder != nullptr;
}

// What an open of the check tells: refused only when the library refused
// the parameters; unknown when the check could not be made (no process or
// thread to be had, the library ended its process, it never ended), which
// the worker's own open then tells of.
enum class open_outcome { opened, refused, unknown };

// The open is made in a child process: an encoder leaves threads' memory
// and the library's tables behind, which would make this process slower to
// end and so hold its named objects longer once it is killed. The library
// waits for ever for a thread it cannot start, so under a process limit
// the child gives up at the first start that fails.
open_outcome library_opens(const x265_api* api, x265_param* param, std::string& reason) {
    constexpr int opened = 0, refused = 1, no_thread = 2;
    // Far past what any open takes; a child that never ends leaves the
    // verdict to the worker's open.
    constexpr std::uint32_t kOpenCheckMs = 30000;
    platform::forked_result child;
    const bool returned = platform::run_forked(
        [&](std::string& text) {
            // Owned with the call, which may go on alone past a failed start.
            auto attempt = std::make_shared<std::pair<bool, std::string>>(false, std::string());
            const platform::watched_call call = platform::run_watching_thread_starts(
                [api, param, attempt] { attempt->first = open_and_close(api, param, attempt->second); }, [] {});
            if (call.error != 0)
                return no_thread;
            text = attempt->second;
            return attempt->first ? opened : refused;
        },
        kOpenCheckMs, child);
    if (!returned || child.code == no_thread)
        return open_outcome::unknown;
    reason = child.text;
    return child.code == opened ? open_outcome::opened : open_outcome::refused;
}

// The open of options refused, with the library's reason.
bool open_refused(const x265_api* api, const vellcore::encode_open_params& head,
                  const std::vector<text_option>& options, std::string& reason) {
    scratch_param param(api);
    if (param.get() == nullptr)
        return false;
    try {
        quiet_setup(api, param.get(), head, options);
    } catch (const std::exception& e) {
        reason = module_reason(e.what());
        return true;
    }
    return library_opens(api, param.get(), reason) == open_outcome::refused;
}

// What the worker's rules leave of the ruled values after an open of
// options, with the option pass of options from on made again over it:
// where that changes a value, one of those options asked for another.
std::vector<ruled_value> ruled_after(const x265_api* api, const vellcore::encode_open_params& head,
                                     const std::vector<text_option>& options, std::size_t from) {
    scratch_param param(api);
    if (param.get() == nullptr)
        return {};
    try {
        quiet_setup(api, param.get(), head, options);
    } catch (const std::exception&) {
        return {};
    }
    const std::vector<text_option> again(options.begin() + static_cast<std::ptrdiff_t>(from), options.end());
    const vellcore::option_pass pass = vellcore::plan_option_pass(vellcore::scan_option_items(worker_text(again)));
    for (const vellcore::option_item& call : pass.calls)
        vellcore::parse_param(api, param.get(), call.name.c_str(), call.value ? call.value->c_str() : nullptr);
    return ruled_values(*param.get());
}

// The warning for an option that asked for other values than the stream
// carries at the places overridden of the ruled values.
option_problem override_warning(const text_option& option, const std::vector<ruled_value>& stream,
                                const std::vector<std::size_t>& overridden) {
    std::string carried, rules;
    for (const std::size_t f : overridden) {
        carried += (carried.empty() ? "" : ", ") + stream[f].as_option;
        if (rules.find(stream[f].rule) == std::string::npos)
            rules += (rules.empty() ? "" : "; ") + std::string(stream[f].rule);
    }
    return {option.written, "the stream carries " + carried + " instead; " + rules};
}

// The value that the library's parser got for an option: the worker strips
// a pair of double quotes around it.
std::optional<std::string> parsed_value(const text_option& option) {
    const std::optional<std::string>& v = option.value;
    if (v && v->size() >= 2 && v->front() == '"' && v->back() == '"')
        return v->substr(1, v->size() - 2);
    return v;
}

// The file option that the library reads a name as, negated ("no-csv",
// "nocsv"): it takes that for the option with "true" or "false" as the
// value.
const file_option* negated_file_option(std::string_view name) {
    constexpr std::string_view kNo = "no";
    if (!begins_with(name, kNo))
        return nullptr;
    name.remove_prefix(kNo.size());
    if (begins_with(name, "-") || begins_with(name, "_"))
        name.remove_prefix(1);
    return find_file_option(name);
}

// The file name the library gets of option when it is one to make absolute.
std::optional<std::string> relative_file_name(const text_option& option) {
    const file_option* file = find_file_option(option.name);
    const std::optional<std::string> name = parsed_value(option);
    if (file == nullptr || !name || name->empty() || name->front() == '/' || file->is_keyword(*name))
        return std::nullopt;
    return name;
}

std::string absolute_name(const std::string& directory, const std::string& name) {
    std::string path = directory;
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Why the worker's text cannot carry an absolute name as one value, or
// empty when it can.
std::string uncarried(const std::string& path) {
    const std::string as = "made absolute (\"" + path + "\"), the name holds ";
    if (std::any_of(path.begin(), path.end(), is_blank))
        return as + "a blank, which the worker's option text cannot carry in a value; give a name whose absolute "
                    "path holds none";
    if (path.find(kItemStart) != std::string::npos)
        return as + "\"--\", which would begin another option in the worker's text";
    return {};
}

// The directory relative names start from: the one given, else the
// controller's current one, read once when first needed.
class name_base {
public:
    explicit name_base(const std::string& given) : path_(given) {}
    // The directory, or null with why in error.
    const std::string* get(std::string& error) {
        if (path_.empty() && error_.empty())
            platform::current_directory(path_, error_);
        error = error_;
        return path_.empty() ? nullptr : &path_;
    }

private:
    std::string path_;
    std::string error_;
};

std::string refusal_reason(const vellcore::option_refusal& refusal, const text_option* option) {
    if (refusal.name == "preset")
        return "x265 has no such preset (" + joined_names(x265_preset_names) + ")";
    if (refusal.name == "tune")
        return "x265 has no such tune (" + joined_names(x265_tune_names) + ")";
    if (refusal.result == X265_PARAM_BAD_NAME)
        return "x265 has no such option";
    if (refusal.result == X265_PARAM_BAD_VALUE)
        return option != nullptr && !option->value ? "needs a value" : "x265 refuses the value";
    return "x265 refuses it (" + std::to_string(refusal.result) + ")";
}

// Each refusal of the set-up, named by the option it came from. The preset
// and the tune are the last of their name; any other refusal is the first
// option not named yet of that name and value. The profile is checked
// apart: the parser refuses every "profile" item, leaving profiles to the
// profile call, and its refusals carry the same name.
option_problems name_refusals(const vellcore::option_refusals& refusals, const std::vector<text_option>& options) {
    option_problems problems;
    std::vector<bool> named(options.size(), false);
    for (const vellcore::option_refusal& refusal : refusals) {
        if (refusal.name == "profile")
            continue;
        const text_option* from = nullptr;
        const bool last_wins = refusal.name == "preset" || refusal.name == "tune";
        for (std::size_t i = 0; i < options.size(); ++i) {
            const std::size_t k = last_wins ? options.size() - 1 - i : i;
            if (options[k].name == refusal.name && !named[k] &&
                (last_wins || parsed_value(options[k]) == refusal.value)) {
                named[k] = true;
                from = &options[k];
                break;
            }
        }
        const std::string written =
            from != nullptr ? from->written : "--" + refusal.name + (refusal.value ? " " + *refusal.value : "");
        problems.push_back({written, refusal_reason(refusal, from)});
    }
    return problems;
}

// The last profile of the options, asked of the library on the parameters
// that the set-up made.
void check_profile(const x265_api* api, x265_param* param, const std::vector<text_option>& options,
                   option_problems& problems) {
    const auto last = std::find_if(options.rbegin(), options.rend(),
                                   [](const text_option& o) { return o.name == "profile" && o.value; });
    if (last == options.rend())
        return;
    const int saved_level = param->logLevel;
    param->logLevel = X265_LOG_NONE; // the set-up's own call has said why
    if (api->param_apply_profile(param, parsed_value(*last)->c_str()) != 0)
        problems.push_back({last->written, "the 12-bit encoder cannot make this profile"});
    param->logLevel = saved_level;
}

unit_rule units_of(const x265_param* param) {
    unit_rule rule;
    // The library drops a chunk whose end comes before its start, and any
    // chunk of an open GOP structure.
    const int first = param->chunkStart, last = param->chunkEnd;
    if (last > 0 && last >= first && param->bOpenGOP == 0) {
        rule.chunk = true;
        rule.chunk_first = first > 1 ? static_cast<std::uint64_t>(first) : 1;
        rule.chunk_last = static_cast<std::uint64_t>(last);
    }
    rule.frame_dup = param->bEnableFrameDuplication != 0;
    return rule;
}

// The options whose files the encoder of param uses under their default
// names: x265.h's statistics file of a pass, and analysis file of the
// multi-pass refinements.
std::vector<std::string_view> files_by_default_name(const x265_param* param) {
    std::vector<std::string_view> names;
    if ((param->rc.bStatWrite != 0 || param->rc.bStatRead != 0) && param->rc.statFileName == nullptr)
        names.push_back("stats");
    if ((param->analysisMultiPassRefine != 0 || param->analysisMultiPassDistortion != 0) &&
        param->analysisReuseFileName == nullptr)
        names.push_back("analysis-reuse-file");
    return names;
}

std::uint64_t chunk_units(const unit_rule& rule, std::uint64_t fed) {
    if (!rule.chunk)
        return fed;
    const std::uint64_t last = std::min(fed, rule.chunk_last);
    return last >= rule.chunk_first ? last - rule.chunk_first + 1 : 0;
}

std::uint64_t smaller_limit(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0)
        return a == 0 ? b : a;
    return std::min(a, b);
}

} // namespace

unit_range expected_units(const unit_rule& rule, std::uint64_t fed) {
    const std::uint64_t units = chunk_units(rule, fed);
    if (rule.frame_dup)
        return {std::min<std::uint64_t>(units, 1), units};
    return {units, units};
}

std::string describe_expected(const unit_rule& rule, std::uint64_t fed) {
    const unit_range range = expected_units(rule, fed);
    std::string text;
    if (rule.chunk)
        text = "the chunk of pictures " + std::to_string(rule.chunk_first) + " to " + std::to_string(rule.chunk_last);
    if (rule.frame_dup)
        text += std::string(text.empty() ? "" : " with ") + "--frame-dup";
    if (text.empty())
        return text;
    return text + " gives " +
           (range.least == range.most ? std::to_string(range.most)
                                      : std::to_string(range.least) + " to " + std::to_string(range.most));
}

option_problems read_as_command_line(std::string_view text, std::vector<text_option>& options) {
    return command_line_reader(text, options).read();
}

option_problems take_command_line_only(std::vector<text_option>& options, std::uint64_t& frames) {
    option_problems problems;
    std::vector<text_option> kept;
    for (text_option& option : options) {
        if (option.name == "frames") {
            if (!option.value || !parse_frame_count(*option.value, frames))
                problems.push_back({option.written, "x265 refuses the value (a count of pictures)"});
        } else if (const command_line_only* only = find_command_line_only(option.name)) {
            if (only->changes_nothing)
                continue;
            std::string reason = "x265's command line reads this option itself; vellcore-ctl does not take it";
            if (!only->hint.empty())
                reason += " (" + std::string(only->hint) + ")";
            problems.push_back({option.written, reason});
        } else {
            kept.push_back(std::move(option));
        }
    }
    options = std::move(kept);
    return problems;
}

std::string worker_text(const std::vector<text_option>& options) {
    std::string text;
    for (const text_option& option : options) {
        if (!text.empty())
            text += ' ';
        text += std::string(kItemStart) + option.name;
        if (option.value)
            text += ' ' + *option.value;
    }
    return text;
}

option_problems check_with_library(const std::vector<text_option>& options, const input_facts& input,
                                   library_view& view, bool quiet) {
    const x265_api* api = x265_api_get(vellcore::library_bit_depth);
    if (api == nullptr)
        return {{"", "the 12-bit x265 library is not available"}};
    scratch_param param(api);
    if (param.get() == nullptr)
        return {{"", "the x265 library has no memory for a parameter set"}};
    const vellcore::encode_open_params head = open_head(input);
    vellcore::encoder_setup setup;
    try {
        setup = vellcore::setup_encoder_param(api, param.get(), head,
                                              (quiet ? std::string(kQuietItem) : std::string()) + worker_text(options));
    } catch (const std::exception& e) {
        return {blame_setup_failure(api, options, head, e.what())};
    }
    option_problems problems = name_refusals(setup.refusals, options);
    check_profile(api, param.get(), options, problems);
    view.sets_total_frames = param.get()->totalFrames != 0;
    view.sets_sar = param.get()->vui.aspectRatioIdc != 0;
    view.sixteen_bit_input = setup.input_is_16bit;
    view.units = units_of(param.get());
    view.default_files = files_by_default_name(param.get());
    return problems;
}

option_problems check_encoder_open(const std::vector<text_option>& options, const input_facts& input) {
    const x265_api* api = x265_api_get(vellcore::library_bit_depth);
    if (api == nullptr)
        return {{"", "the 12-bit x265 library is not available"}};
    const vellcore::encode_open_params head = open_head(input);
    std::string reason;
    if (!open_refused(api, head, options, reason))
        return {};
    if (reason.empty())
        reason = "the encoder does not open";
    const text_option* blamed = first_refused(options, [&](const std::vector<text_option>& some) {
        std::string ignored;
        return open_refused(api, head, some, ignored);
    });
    if (blamed != nullptr)
        return {{blamed->written, "x265 refuses it (" + reason + ")"}};
    return {{"", "x265 refuses the job (" + reason + ")"}};
}

// A value is overridden for the last option whose asking again changes it:
// asked again from option k on, the values that differ from the stream's
// and did not from k + 1 on are option k's.
option_problems worker_overrides(const std::vector<text_option>& options, const input_facts& input) {
    const x265_api* api = x265_api_get(vellcore::library_bit_depth);
    if (api == nullptr)
        return {};
    const vellcore::encode_open_params head = open_head(input);
    const std::vector<ruled_value> stream = ruled_after(api, head, options, options.size());
    const std::vector<ruled_value> all_asked = ruled_after(api, head, options, 0);
    if (stream.empty() || all_asked == stream)
        return {};
    option_problems warnings;
    std::vector<ruled_value> later = stream;
    for (std::size_t k = options.size(); k-- > 0;) {
        const std::vector<ruled_value> asked = k == 0 ? all_asked : ruled_after(api, head, options, k);
        std::vector<std::size_t> overridden;
        for (std::size_t f = 0; f < stream.size() && f < asked.size() && f < later.size(); ++f)
            if (asked[f] != stream[f] && later[f] == stream[f])
                overridden.push_back(f);
        if (!overridden.empty())
            warnings.push_back(override_warning(options[k], stream, overridden));
        later = asked;
    }
    std::reverse(warnings.begin(), warnings.end());
    return warnings;
}

void add_input_facts(std::vector<text_option>& options, const library_view& view, const input_facts& input,
                     std::uint64_t frames) {
    // As the command line: the pictures it will encode, the file's count
    // or the --frames asked for, whichever is known and smaller.
    const std::uint64_t total = input.picture_count ? smaller_limit(*input.picture_count, frames) : frames;
    if (!view.sets_total_frames && total != 0) {
        const std::string n = std::to_string(total);
        options.push_back({"total-frames", n, "--total-frames " + n + " (the pictures of the input)"});
    }
    if (!view.sets_sar && input.sar_width != 0 && input.sar_height != 0) {
        const std::string sar = std::to_string(input.sar_width) + ":" + std::to_string(input.sar_height);
        options.push_back({"sar", sar, "--sar " + sar + " (the aspect field of the Y4M input)"});
    }
}

void name_default_files(std::vector<text_option>& options, const library_view& view) {
    for (const std::string_view name : view.default_files) {
        const file_option* file = find_file_option(name);
        if (file == nullptr || file->default_name.empty())
            continue;
        std::string written = std::string(kItemStart) + std::string(name) + " " + std::string(file->default_name);
        options.push_back({std::string(name), std::string(file->default_name),
                           written + " (the name x265 gives the file by default)"});
    }
}

option_problems make_file_names_absolute(std::vector<text_option>& options, const std::string& directory) {
    option_problems problems;
    name_base base(directory);
    for (text_option& option : options) {
        if (negated_file_option(option.name) != nullptr) {
            problems.push_back({option.written, "the library takes this for a file named \"true\" or \"false\" "
                                                "(x265's command line has no such option)"});
            continue;
        }
        const std::optional<std::string> name = relative_file_name(option);
        if (!name)
            continue;
        std::string error;
        const std::string* dir = base.get(error);
        if (dir == nullptr) {
            problems.push_back({option.written, "its relative file name cannot be made absolute: " + error});
            continue;
        }
        const std::string path = absolute_name(*dir, *name);
        if (std::string why = uncarried(path); !why.empty())
            problems.push_back({option.written, std::move(why)});
        else
            option.value = path;
    }
    return problems;
}

option_problems plan_option_text(std::string_view text, const input_facts& input, std::uint64_t max_pictures,
                                 option_plan& plan, const std::string& directory) {
    std::vector<text_option> options;
    option_problems problems = read_as_command_line(text, options);
    std::uint64_t frames = 0;
    for (option_problem& p : take_command_line_only(options, frames))
        problems.push_back(std::move(p));
    if (!problems.empty())
        return problems;
    library_view view;
    problems = check_with_library(options, input, view);
    if (!problems.empty())
        return problems;
    plan.max_pictures = smaller_limit(max_pictures, frames);
    add_input_facts(options, view, input, plan.max_pictures);
    name_default_files(options, view);
    problems = make_file_names_absolute(options, directory);
    if (!problems.empty())
        return problems;
    // What the worker gets is checked as it stands; the user's part has
    // been heard already.
    problems = check_with_library(options, input, view, true);
    if (problems.empty())
        problems = check_encoder_open(options, input);
    if (problems.empty())
        plan.warnings = worker_overrides(options, input);
    plan.text = options.empty() ? std::string(kDefaultText) : worker_text(options);
    plan.sixteen_bit_input = view.sixteen_bit_input;
    plan.units = view.units;
    return problems;
}

} // namespace vctl
