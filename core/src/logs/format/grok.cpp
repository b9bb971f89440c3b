// The grok expander: %{NAME} and %{NAME:alias} references replaced, level by
// level, by their definitions, into one regular expression for RE2. Only
// aliased references capture; since an alias may hold "." or "-", which
// RE2 group names cannot, each aliased reference becomes a group of a
// synthetic name, mapped back to the alias here.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>

#include "tarno/core/logs/format.hpp"

namespace tarno::core::logs::format {

namespace {

// The definitions the expander knows. None uses look-around or atomic
// groups, which RE2 lacks.
const std::map<std::string_view, std::string_view>& definitions() {
  // Built once, on first use. The views point at string literals, so they stay valid for the whole
  // run.
  static const std::map<std::string_view, std::string_view> table = {
      {"USERNAME", R"([a-zA-Z0-9._-]+)"},
      {"USER", R"(%{USERNAME})"},
      {"EMAILLOCALPART", R"([a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*)"},
      {"EMAILADDRESS", R"(%{EMAILLOCALPART}@%{HOSTNAME})"},
      {"INT", R"((?:[+-]?(?:[0-9]+)))"},
      {"BASE10NUM", R"([+-]?(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+))"},
      {"NUMBER", R"((?:%{BASE10NUM}))"},
      {"BASE16NUM", R"([+-]?(?:0x)?[0-9A-Fa-f]+)"},
      {"BASE16FLOAT", R"(\b[+-]?(?:0x)?(?:(?:[0-9A-Fa-f]+(?:\.[0-9A-Fa-f]*)?)|(?:\.[0-9A-Fa-f]+))\b)"},
      {"POSINT", R"(\b(?:[1-9][0-9]*)\b)"},
      {"NONNEGINT", R"(\b(?:[0-9]+)\b)"},
      {"WORD", R"(\b\w+\b)"},
      {"NOTSPACE", R"(\S+)"},
      {"SPACE", R"(\s*)"},
      {"DATA", R"(.*?)"},
      {"GREEDYDATA", R"(.*)"},
      {"QUOTEDSTRING", R"((?:"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|`(?:\\.|[^`\\])*`))"},
      {"QS", R"(%{QUOTEDSTRING})"},
      {"UUID", R"([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})"},
      {"MAC", R"((?:[A-Fa-f0-9]{2}[:-]){5}[A-Fa-f0-9]{2})"},
      {"IPV6",
       R"((?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{1,4}:){1,7}:|(?:[0-9A-Fa-f]{1,4}:){1,6}:[0-9A-Fa-f]{1,4}|::(?:[0-9A-Fa-f]{1,4}:){0,5}[0-9A-Fa-f]{1,4}|::)"},
      {"IPV4", R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})(?:\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})){3})"},
      {"IP", R"((?:%{IPV6}|%{IPV4}))"},
      {"HOSTNAME", R"(\b(?:[0-9A-Za-z][0-9A-Za-z-]{0,62})(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]{0,62}))*(?:\.?|\b))"},
      {"IPORHOST", R"((?:%{IP}|%{HOSTNAME}))"},
      {"HOSTPORT", R"(%{IPORHOST}:%{POSINT})"},
      {"UNIXPATH", R"((?:/[\w_%!$@:.,+~-]*)+)"},
      {"WINPATH", R"((?:[A-Za-z]+:|\\)(?:\\[^\\?*]*)+)"},
      {"PATH", R"((?:%{UNIXPATH}|%{WINPATH}))"},
      {"URIPROTO", R"([A-Za-z][A-Za-z0-9+.-]+)"},
      {"URIPATH", R"((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%&_\-]*)+)"},
      {"URIPARAM", R"(\?[A-Za-z0-9$.+!*'|(){},~@#%&/=:;_?\-\[\]<>]*)"},
      {"URIPATHPARAM", R"(%{URIPATH}(?:%{URIPARAM})?)"},
      {"MONTH",
       R"(\b(?:[Jj]an(?:uary)?|[Ff]eb(?:ruary)?|[Mm]ar(?:ch)?|[Aa]pr(?:il)?|[Mm]ay|[Jj]une?|[Jj]uly?|[Aa]ug(?:ust)?|[Ss]ep(?:tember)?|[Oo]ct(?:ober)?|[Nn]ov(?:ember)?|[Dd]ec(?:ember)?)\b)"},
      {"MONTHNUM", R"((?:0?[1-9]|1[0-2]))"},
      {"MONTHDAY", R"((?:(?:0[1-9])|(?:[12][0-9])|(?:3[01])|[1-9]))"},
      {"DAY",
       R"((?:[Mm]on(?:day)?|[Tt]ue(?:sday)?|[Ww]ed(?:nesday)?|[Tt]hu(?:rsday)?|[Ff]ri(?:day)?|[Ss]at(?:urday)?|[Ss]un(?:day)?))"},
      {"YEAR", R"((?:[0-9]{4}|[0-9]{2}))"},
      {"HOUR", R"((?:2[0123]|[01]?[0-9]))"},
      {"MINUTE", R"((?:[0-5][0-9]))"},
      {"SECOND", R"((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))"},
      {"TIME", R"(%{HOUR}:%{MINUTE}:%{SECOND})"},
      {"DATE_US", R"(%{MONTHNUM}[/-]%{MONTHDAY}[/-]%{YEAR})"},
      {"DATE_EU", R"(%{MONTHDAY}[./-]%{MONTHNUM}[./-]%{YEAR})"},
      {"DATE", R"(%{DATE_US}|%{DATE_EU})"},
      {"DATESTAMP", R"(%{DATE}[- ]%{TIME})"},
      {"ISO8601_TIMEZONE", R"((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))"},
      {"ISO8601_SECOND", R"(%{SECOND})"},
      {"TIMESTAMP_ISO8601",
       R"(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?%{ISO8601_TIMEZONE}?)"},
      {"TZ", R"((?:[APMCE][SD]T|UTC))"},
      {"HTTPDATE", R"(%{MONTHDAY}/%{MONTH}/%{YEAR}:%{TIME} %{INT})"},
      {"SYSLOGTIMESTAMP", R"(%{MONTH} +%{MONTHDAY} %{TIME})"},
      {"PROG", R"([\x21-\x5a\x5c\x5e-\x7e]+)"},
      {"SYSLOGPROG", R"(%{PROG:program}(?:\[%{POSINT:pid}\])?)"},
      {"SYSLOGHOST", R"(%{IPORHOST})"},
      {"SYSLOGFACILITY", R"(<%{NONNEGINT:facility}.%{NONNEGINT:priority}>)"},
      {"SYSLOGBASE", R"(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:logsource} %{SYSLOGPROG}:)"},
      {"LOGLEVEL",
       R"((?:[Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo(?:rmation)?|INFO(?:RMATION)?|[Ww]arn(?:ing)?|WARN(?:ING)?|[Ee]rr(?:or)?|ERR(?:OR)?|[Cc]rit(?:ical)?|CRIT(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|EMERG(?:ENCY)?|[Ee]merg(?:ency)?|TRC|DBG|INF|WRN))"},
  };
  return table;
}

// The caller's expression is depth 0, so definitions may nest 32 deep. The bound also ends the
// recursion should a definition ever refer to itself.
constexpr int kMaxDepth = 32;
// An expansion beyond this is refused instead of handed to RE2.
constexpr std::size_t kMaxExpandedBytes = 1 << 20;

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// Wider than a reference name, so "%{INT:http.status-code}" is accepted as one alias.
bool alias_char(char c) { return name_char(c) || c == '.' || c == '-'; }

// The state of one expansion. `names` and `groups` run in parallel: groups[n] lists the synthetic
// numbers captured under names[n]. The counter is shared by all nesting levels, which keeps the
// synthetic names unique.
struct Expander {
  std::string out;
  std::vector<std::string> names;
  std::vector<std::vector<int>> groups;
  int next_group = 0;

  // Appends the expansion of `text` to `out`, calling itself for each definition. "%{INT:n}"
  // becomes "(?P<tarno_g0>(?:[+-]?(?:[0-9]+)))". On an error `out` holds a half-written expression
  // and must be dropped, as compile_grok does.
  std::expected<void, std::string> expand(std::string_view text, int depth) {
    if (depth > kMaxDepth) return std::unexpected("grok definitions nest too deeply");
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      // An escaped pair is copied whole, so the "%" of "\%{INT}" cannot open a reference. A lone
      // backslash at the very end falls through and is copied like other text.
      if (c == '\\' && i + 1 < text.size()) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '%' && i + 1 < text.size() && text[i + 1] == '{') {
        std::size_t j = i + 2;
        while (j < text.size() && name_char(text[j])) ++j;
        const std::string_view name = text.substr(i + 2, j - i - 2);
        std::string_view alias;
        bool aliased = false;
        if (j < text.size() && text[j] == ':') {
          const std::size_t a = j + 1;
          std::size_t k = a;
          while (k < text.size() && alias_char(text[k])) ++k;
          alias = text.substr(a, k - a);
          aliased = true;
          j = k;
        }
        // Something that only resembles a reference, such as "%{}" or "%{INT:}", is no error here:
        // its "%" is copied as regex text and scanning goes on with the next character.
        if (!name.empty() && j < text.size() && text[j] == '}' && (!aliased || !alias.empty())) {
          const auto& table = definitions();
          const auto found = table.find(name);
          if (found == table.end()) return std::unexpected("unknown grok pattern: " + std::string(name));
          if (aliased) {
            // The number is taken before the nested expansion, so an outer capture has a lower
            // number than the captures inside it.
            const int group = capture(alias);
            out += "(?P<tarno_g" + std::to_string(group) + ">";
          } else {
            // The group is needed even without an alias. DATE is an alternation of two forms, and
            // pasted bare into DATESTAMP its "|" would split the whole expression.
            out += "(?:";
          }
          // A definition may carry aliases of its own, so a plain %{SYSLOGBASE} still captures
          // timestamp, logsource, program and others.
          if (auto nested = expand(found->second, depth + 1); !nested) return nested;
          out += ')';
          // Tested after each closed group, inner ones included, so runaway growth is stopped
          // during the expansion and not just at its end.
          if (out.size() > kMaxExpandedBytes) return std::unexpected("grok expression expands too far");
          i = j + 1;
          continue;
        }
      }
      out += c;
      ++i;
    }
    return {};
  }

  // The group number of a new capture under `alias`. RE2 numbers groups by
  // their opening parenthesis, so the synthetic name is resolved to its
  // number after compiling.
  int capture(std::string_view alias) {
    // Repeated aliases share one entry but get separate groups: "%{INT:n}|%{WORD:n}" ends with
    // names {n} and groups {{0, 1}}. Rule::format later takes whichever of them took part in the
    // match.
    const int group = next_group++;
    auto it = std::find(names.begin(), names.end(), alias);
    if (it == names.end()) {
      names.emplace_back(alias);
      groups.emplace_back();
      it = names.end() - 1;
    }
    groups[static_cast<std::size_t>(it - names.begin())].push_back(group);
    return group;
  }
};

}  // namespace

// Defaulted here, where RE2 is a complete type, as deleting an owned RE2 requires.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::has(std::string_view name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }

// This is the expanded expression with its anchors, not the grok text that was passed to
// compile_grok.
const std::string& Pattern::expression() const { return regex_->pattern(); }

// Expands the grok text, compiles it once, then turns the synthetic group names into RE2's group
// numbers. Every failure comes back as text: an unknown name, an expansion too deep or too long,
// or RE2's own complaint.
std::expected<Pattern, std::string> compile_grok(std::string_view expression) {
  Expander expander;
  // The anchors make the expression cover the whole subject, so a partial match fails. The group
  // between them keeps a top-level "a|b" from binding one anchor to each side.
  expander.out = "\\A(?:";
  if (auto done = expander.expand(expression, 0); !done) return std::unexpected(std::move(done.error()));
  expander.out += ")\\z";
  RE2::Options options;
  // A bad expression is reported to the caller through the returned error, so RE2 need not log it
  // as well.
  options.set_log_errors(false);
  // The 64 MiB budget covers RE2's compiled program and its matching caches. An expression whose
  // program does not fit fails the ok() test below.
  options.set_max_mem(64 << 20);
  auto regex = std::make_unique<RE2>(expander.out, options);
  if (!regex->ok()) return std::unexpected(regex->error());
  const auto& named = regex->NamedCapturingGroups();
  Pattern pattern;
  pattern.names_ = std::move(expander.names);
  pattern.groups_.resize(expander.groups.size());
  for (std::size_t n = 0; n < expander.groups.size(); ++n) {
    for (int synthetic : expander.groups[n]) {
      // Synthetic numbers are not RE2's numbers, because plain parentheses count too: in
      // "(a)%{INT:n}" the group tarno_g0 is RE2's group 2.
      const auto found = named.find("tarno_g" + std::to_string(synthetic));
      if (found == named.end()) return std::unexpected("internal grok group missing");
      pattern.groups_[n].push_back(found->second);
    }
  }
  // Moved last, since `named` refers to a map owned by the RE2 object.
  pattern.regex_ = std::move(regex);
  return pattern;
}

}  // namespace tarno::core::logs::format
