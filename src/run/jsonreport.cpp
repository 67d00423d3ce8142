#include "run/jsonreport.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/cp437.h"
#include "run/listformat.h"
#include "run/runstate.h"

namespace kovra {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_view_literals;

struct OutcomeNameRow {
  Outcome outcome;
  std::string_view name;
};

constexpr OutcomeNameRow kOutcomeNames[] = {
    {Outcome::Moved, "moved"},
    {Outcome::Retained, "retained"},
    {Outcome::WrittenBack, "written_back"},
    {Outcome::NotFound, "not_found"},
    {Outcome::AlreadyExists, "already_exists"},
    {Outcome::CouldNotBeMoved, "could_not_be_moved"},
    {Outcome::UnsafeName, "unsafe_name"},
    {Outcome::StillBeingUploaded, "still_being_uploaded"},
    {Outcome::CouldNotBeListed, "could_not_be_listed"},
    {Outcome::CouldNotBeWrittenBack, "could_not_be_written_back"},
    {Outcome::CouldNotBeRemoved, "could_not_be_removed"},
    {Outcome::NoNewDiz, "no_new_diz"},
    {Outcome::SameAs, "same_as"},
    {Outcome::FailedUploadCheck, "failed_upload_check"},
    {Outcome::NotChecked, "not_checked"},
    {Outcome::Added, "added"},
};

std::string_view RuleName(MatchExplanation::Rule rule) {
  switch (rule) {
    case MatchExplanation::Rule::SingleWinner:
      return "single_winner";
    case MatchExplanation::Rule::Tie:
      return "tie";
    case MatchExplanation::Rule::UnderLowestLimit:
      return "under_lowest_limit";
    case MatchExplanation::Rule::NoHits:
      return "no_hits";
  }
  return "";
}

std::string_view ChosenName(Decision::Chosen chosen) {
  switch (chosen) {
    case Decision::Chosen::ByHits:
      return "hits";
    case Decision::Chosen::ByDefault:
      return "default";
    case Decision::Chosen::ByOperator:
      return "operator";
  }
  return "";
}

// Text from a list or the configuration: code page 437.
Json Text(std::string_view cp437) {
  return Cp437ToUtf8(cp437);
}

Json Texts(const std::vector<std::string>& cp437) {
  Json list = Json::array();
  for (const std::string& text : cp437) list.push_back(Text(text));
  return list;
}

std::string Dumped(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A line of a list without the blanks that pad its record.
std::string_view Unpadded(std::string_view line) {
  size_t end = line.find_last_not_of(' ');
  return line.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// The list records of an entry, CR LF after each, as its lines.
std::vector<std::string_view> LinesOf(std::string_view records) {
  std::vector<std::string_view> lines;
  while (!records.empty()) {
    size_t end = records.find("\r\n");
    lines.push_back(Unpadded(records.substr(0, end)));
    records.remove_prefix(end == std::string_view::npos ? records.size() : end + 2);
  }
  return lines;
}

// The directory part of a DOS path: up to and with its last separator.
std::string_view DirectoryPart(std::string_view dosPath) {
  size_t at = dosPath.find_last_of("\\/:");
  return at == std::string_view::npos ? std::string_view() : dosPath.substr(0, at + 1);
}

// Printable ASCII other than a quote and a backslash: the same bytes in a JSON string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 32; c < 127; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool Plain(char c) {
  return kPlain[static_cast<unsigned char>(c)];
}

// The plain bytes that start the 8 or 16 bytes at `p`, found a word or a vector at a time: the
// first special byte is the lowest flagged one of a little-endian word (the flags above it may be
// wrong, which does not matter).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using SignedBytes16 = signed char __attribute__((vector_size(16)));
constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;

constexpr uint64_t BytesBelow(uint64_t word, uint64_t n) {
  return (word - kOnes * n) & ~word & kHighs;
}

template <size_t kWidth>
size_t PlainPrefix(const char* p) {
  static_assert(kWidth == 8 || kWidth == 16);
  uint64_t special[2] = {0, 0};
  if constexpr (kWidth == 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, 8);
    special[0] = (word & kHighs) | BytesBelow(word, 32) | BytesBelow(word ^ (kOnes * 127), 1) |
                 BytesBelow(word ^ (kOnes * '"'), 1) | BytesBelow(word ^ (kOnes * '\\'), 1);
  } else {
    Bytes16 x;
    std::memcpy(&x, p, 16);
    // Bytes 32 to 126 moved to -128 to -34, so that one signed compare finds the rest.
    const auto moved = reinterpret_cast<SignedBytes16>(x + 96);
    const auto flags = (moved > -34) | (x == '"') | (x == '\\');
    std::memcpy(special, &flags, 16);
  }
  if (special[0] != 0) return static_cast<size_t>(std::countr_zero(special[0])) / 8;
  if (special[1] != 0 && kWidth == 16)
    return 8 + static_cast<size_t>(std::countr_zero(special[1])) / 8;
  return kWidth;
}

// Copies the plain bytes from `p` on, `kWidth` at a time, the last ones as the `kWidth` that end
// the text, which is at least that long from `start`; `to` has room for the rest of the text.
// Returns where the plain bytes end.
template <size_t kWidth>
const char* CopyWide(const char* p, char*& to, const char* start, const char* end) {
  constexpr auto kWide = static_cast<std::ptrdiff_t>(kWidth);
  for (; end - p >= kWide; p += kWidth, to += kWidth) {
    const size_t plain = PlainPrefix<kWidth>(p);
    std::memcpy(to, p, kWidth);
    if (plain < kWidth) {
      to += plain;
      return p + plain;
    }
  }
  if (p != end && end - start >= kWide) {
    // The bytes of the last `kWidth` before `p` are plain and copied already.
    const auto copied = static_cast<size_t>(kWide - (end - p));
    const size_t plain = PlainPrefix<kWidth>(end - kWidth) - copied;
    std::memcpy(to - copied, end - kWidth, kWidth);
    to += plain;
    p += plain;
  }
  return p;
}

size_t PlainStart(std::string_view text, size_t from) {
  while (from < text.size() && !Plain(text[from])) ++from;
  return from;
}

}  // namespace

// A record in the making: its many small pieces are written through a pointer into a buffer of
// its own, which costs a compare and a copy each rather than a call, and the whole record is
// appended to its string at the end. Most records fit the buffer on the stack.
class RecordOut {
 public:
  explicit RecordOut(std::string& s) : s_(s) {}
  ~RecordOut() { s_.append(data_, at_); }
  RecordOut(const RecordOut&) = delete;
  RecordOut& operator=(const RecordOut&) = delete;

  // Room for `n` more bytes at Here(). These few are inlined where they are called, so that the
  // pieces of known length are copied without a call.
  [[gnu::always_inline]] char* Room(size_t n) {
    if (size_ - at_ < n) Grow(n);
    return Here();
  }
  char* Here() { return data_ + at_; }
  void Advance(size_t n) { at_ += n; }
  [[gnu::always_inline]] void Put(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  [[gnu::always_inline]] void Put(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Number(int64_t n) {
    char* p = Room(24);
    at_ += static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p);
  }

 private:
  void Grow(size_t n) {
    size_ = std::max(2 * size_, at_ + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(size_);
    std::memcpy(bigger.get(), data_, at_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
  }

  std::string& s_;
  char stack_[4096];
  std::unique_ptr<char[]> heap_;
  char* data_ = stack_;
  size_t size_ = sizeof stack_;
  size_t at_ = 0;
};

// Most of a record is plain text, which is copied as it is; the library escapes everything else.
class JsonWriter {
 public:
  JsonWriter()
      : value_(std::string()),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(escaped_), ' ',
                    Json::error_handler_t::replace) {
    // JSON escapes one character at a time, so the library's form of a text is the forms of its
    // characters one after another: the library is asked once for each code page 437 byte, and
    // for each ASCII byte of UTF-8 text.
    for (size_t c = 0; c < cp437Forms_.size(); ++c) {
      const std::string byte(1, static_cast<char>(c));
      cp437Forms_[c] = Escaped(Cp437ToUtf8(byte));
      if (c < asciiForms_.size()) asciiForms_[c] = Escaped(byte);
    }
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // A JSON string of UTF-8 text; a byte that is not UTF-8 becomes U+FFFD.
  void Utf8(RecordOut& out, std::string_view utf8) { String(out, utf8, false); }
  // A JSON string of code page 437 text.
  void Text(RecordOut& out, std::string_view cp437) { String(out, cp437, true); }
  // A host path, or null where there is none.
  void Host(RecordOut& out, std::string_view host) {
    if (host.empty())
      out.Put("null"sv);
    else
      Utf8(out, host);
  }

 private:
  void String(RecordOut& out, std::string_view text, bool cp437) {
    out.Put('"');
    for (size_t at = 0; at < text.size();) {
      const size_t plainEnd = CopyPlain(out, text, at);
      at = PlainStart(text, plainEnd);
      if (at == plainEnd) continue;
      const std::string_view rest = text.substr(plainEnd, at - plainEnd);
      if (cp437) {
        for (char c : rest) out.Put(cp437Forms_[static_cast<unsigned char>(c)]);
      } else if (std::all_of(rest.begin(), rest.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 128; })) {
        for (char c : rest) out.Put(asciiForms_[static_cast<unsigned char>(c)]);
      } else {
        // Bytes that may not be UTF-8: the library replaces what is not, and how depends on the
        // bytes around.
        out.Put(Escaped(rest));
      }
    }
    out.Put('"');
  }

  // Copies the plain bytes of `text` from `from` on; returns where they end.
  static size_t CopyPlain(RecordOut& out, std::string_view text, size_t from) {
    const char* p = text.data() + from;
    const char* end = text.data() + text.size();
    char* to = out.Room(text.size() - from);
    char* const first = to;
    if constexpr (std::endian::native == std::endian::little) {
      if (end - p >= 16)
        p = CopyWide<16>(p, to, p, end);
      else if (end - p >= 8)
        p = CopyWide<8>(p, to, p, end);
    }
    while (p != end && Plain(*p)) *to++ = *p++;
    out.Advance(static_cast<size_t>(to - first));
    return static_cast<size_t>(p - text.data());
  }

  // `utf8` as the library writes it inside a string, without the quotes around it. Cut between
  // plain bytes, `utf8` holds whole UTF-8 sequences, or bytes the library replaces alike.
  std::string_view Escaped(std::string_view utf8) {
    value_.get_ref<std::string&>().assign(utf8);
    escaped_.clear();
    serializer_.dump(value_, false, false, 0);
    return std::string_view(escaped_).substr(1, escaped_.size() - 2);
  }

  std::array<std::string, 256> cp437Forms_;  // by byte, as the library writes it in a string
  std::array<std::string, 128> asciiForms_;
  std::string escaped_;  // what the serializer writes
  Json value_;           // one string value, reused
  nlohmann::detail::serializer<Json> serializer_;
};

namespace {

void AppendSource(RecordOut& out, JsonStrings& w, const Decision& d) {
  out.Put("{\"area\":"sv);
  out.Number(d.sourceArea);
  out.Put(",\"directory\":"sv);
  w.Text(out, d.sourceDirectory);
  out.Put(",\"directoryHost\":"sv);
  w.Host(out, d.sourceDirectoryHost);
  out.Put(",\"list\":"sv);
  w.Text(out, d.sourceList);
  out.Put(",\"listHost\":"sv);
  w.Host(out, d.sourceListHost);
  out.Put('}');
}

void AppendDestination(RecordOut& out, JsonStrings& w, const Decision& d) {
  out.Put("{\"area\":"sv);
  if (d.area == 0)
    out.Put("null"sv);
  else
    out.Number(d.area);
  out.Put(",\"directory\":"sv);
  w.Text(out, d.destination);
  out.Put(",\"directoryHost\":"sv);
  w.Host(out, d.destinationHost);
  if (d.area == 0) {
    out.Put(",\"list\":null,\"listHost\":null}"sv);
    return;
  }
  out.Put(",\"list\":"sv);
  w.Text(out, d.destinationList);
  out.Put(",\"listHost\":"sv);
  w.Host(out, d.destinationListHost);
  out.Put('}');
}

// The made string at `index` of `made`, making it with `make` the first time.
template <class Make>
const std::string& Once(std::vector<std::string>& made, int index, Make&& make) {
  const auto at = static_cast<size_t>(index);
  if (made.size() <= at) made.resize(at + 1);
  if (made[at].empty()) {
    RecordOut out(made[at]);
    make(out);
  }
  return made[at];
}

void AppendLeaders(RecordOut& out, const MatchExplanation& why, JsonStrings& strings) {
  out.Put('[');
  for (const MatchExplanation::Area& a : why.leaders) {
    if (&a != &why.leaders.front()) out.Put(',');
    out.Put(strings.LeaderStart(a.area, a.directory));
    out.Number(a.count);
    out.Put(",\"keywords\":["sv);
    for (size_t n = 0; n < static_cast<size_t>(a.count); ++n) {
      if (n != 0) out.Put(',');
      out.Put(strings.Keyword(a.area, why.KeywordPlace(a, n), why.Keyword(a, n)));
    }
    out.Put("]}"sv);
  }
  out.Put(']');
}

// The members that say why: null before the keywords were counted.
void AppendReasons(RecordOut& out, const Decision& d, JsonStrings& strings) {
  if (!d.matched || d.why == nullptr) {
    out.Put(",\"hits\":null,\"chosen\":null,\"rule\":null,\"defaultArea\":null,\"leaders\":null"sv);
    return;
  }
  out.Put(",\"hits\":"sv);
  out.Number(d.hits);
  out.Put(",\"chosen\":\""sv);
  out.Put(ChosenName(d.chosen));
  out.Put("\",\"rule\":\""sv);
  out.Put(RuleName(d.why->rule));
  out.Put("\",\"defaultArea\":"sv);
  if (d.why->defaultArea == 0)
    out.Put("null"sv);
  else
    out.Number(d.why->defaultArea);
  out.Put(",\"leaders\":"sv);
  AppendLeaders(out, *d.why, strings);
}

void FillSource(Run& run, Decision& d, int k) {
  if (k == 0) return;
  const SourceArea& a = run.Source(k);
  d.sourceArea = k;
  d.sourceDirectory = a.directory;
  const DecisionRecords::AreaHosts& hosts = run.decisions->SourceHosts(run, k);
  d.sourceDirectoryHost = hosts.directory;
  d.sourceList = a.listFile;
  d.sourceListHost = hosts.list;
}

void FillDestination(Run& run, Decision& d, int area) {
  const DestArea& a = run.Dest(area);
  d.area = area;
  d.destination = a.directory;
  const DecisionRecords::AreaHosts& hosts = run.decisions->DestHosts(run, area);
  d.destinationHost = hosts.directory;
  d.destinationList = a.listFile;
  d.destinationListHost = hosts.list;
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  for (const OutcomeNameRow& row : kOutcomeNames)
    if (row.outcome == outcome) return row.name;
  return "";
}

std::string StartedText(const LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

JsonStrings::JsonStrings() : writer_(std::make_unique<JsonWriter>()) {}
JsonStrings::~JsonStrings() = default;

void JsonStrings::Utf8(std::string& out, std::string_view utf8) {
  RecordOut to(out);
  writer_->Utf8(to, utf8);
}

void JsonStrings::Text(std::string& out, std::string_view cp437) {
  RecordOut to(out);
  writer_->Text(to, cp437);
}

void JsonStrings::Host(std::string& out, std::string_view host) {
  RecordOut to(out);
  writer_->Host(to, host);
}

void JsonStrings::Text(RecordOut& out, std::string_view cp437) {
  writer_->Text(out, cp437);
}

void JsonStrings::Host(RecordOut& out, std::string_view host) {
  writer_->Host(out, host);
}

const std::string& JsonStrings::Source(const Decision& d) {
  return Once(sources_, d.sourceArea, [&](RecordOut& out) { AppendSource(out, *this, d); });
}

const std::string& JsonStrings::Destination(const Decision& d) {
  return Once(destinations_, d.area, [&](RecordOut& out) { AppendDestination(out, *this, d); });
}

const std::string& JsonStrings::LeaderStart(int area, std::string_view directory) {
  return Once(leaderStarts_, area, [&](RecordOut& out) {
    out.Put("{\"area\":"sv);
    out.Number(area);
    out.Put(",\"directory\":"sv);
    writer_->Text(out, directory);
    out.Put(",\"hits\":"sv);
  });
}

const std::string& JsonStrings::Keyword(int area, int place, std::string_view keyword) {
  const auto at = static_cast<size_t>(area);
  if (keywords_.size() <= at) keywords_.resize(at + 1);
  return Once(keywords_[at], place, [&](RecordOut& out) { writer_->Text(out, keyword); });
}

namespace {

std::string StampMembers(const RunStamp& stamp) {
  std::string text(",\"run\":"sv);
  RecordOut out(text);
  out.Number(stamp.run);
  out.Put(",\"started\":"sv);
  JsonWriter().Utf8(out, stamp.started);
  return text;
}

}  // namespace

// Written member by member, in the order the man page gives.
void AppendDecisionJson(std::string& record, const Decision& d, std::string_view stamp,
                        JsonStrings& strings) {
  RecordOut out(record);
  out.Put("{\"type\":\"decision\""sv);
  out.Put(stamp);
  out.Put(",\"name\":"sv);
  strings.Text(out, d.name);
  out.Put(",\"outcome\":\""sv);
  out.Put(OutcomeName(d.outcome));
  out.Put("\",\"text\":"sv);
  strings.Text(out, d.text);
  out.Put(",\"source\":"sv);
  if (d.sourceArea == 0)
    out.Put("null"sv);
  else
    out.Put(strings.Source(d));
  out.Put(",\"destination\":"sv);
  if (d.destination.empty())
    out.Put("null"sv);
  else if (d.area != 0)
    out.Put(strings.Destination(d));
  else
    AppendDestination(out, strings, d);
  AppendReasons(out, d, strings);
  out.Put(",\"lines\":["sv);
  for (size_t n = 0; n < d.lines.size(); ++n) {
    if (n != 0) out.Put(',');
    strings.Text(out, d.lines[n]);
  }
  out.Put("],\"cause\":"sv);
  if (d.cause.empty())
    out.Put("null"sv);
  else
    strings.Text(out, d.cause);
  out.Put('}');
}

std::string DecisionJson(const Decision& d, const RunStamp* stamp, JsonStrings& strings) {
  std::string out;
  out.reserve(1024);
  AppendDecisionJson(out, d, stamp ? StampMembers(*stamp) : std::string(), strings);
  return out;
}

std::string SummaryJson(const PlanSummary& s, const std::vector<std::string>& notices,
                        const std::vector<std::string>& warnings) {
  Json line = Json::object();
  line["type"] = "summary";
  line["entries"] = s.entries;
  line["missing"] = s.missing;
  line["ties"] = s.ties;
  line["underLowestLimit"] = s.underLowestLimit;
  line["noHits"] = s.noHits;
  line["byDefault"] = s.byDefault;
  Json areas = Json::array();
  for (const PlanSummary::Area& a : s.areas) {
    Json area = Json::object();
    area["area"] = a.area;
    area["directory"] = Text(a.directory);
    area["keywordFile"] = Text(a.keywordFile);
    area["received"] = a.received;
    area["unusedKeywords"] = Texts(a.unusedKeywords);
    areas.push_back(std::move(area));
  }
  line["areas"] = std::move(areas);
  Json hints = Json::array();
  for (const PlanSummary::PunctuationHint& h : s.punctuationHints) {
    Json hint = Json::object();
    hint["area"] = h.area;
    hint["keyword"] = Text(h.text);
    hint["marks"] = Text(h.marks);
    hint["entries"] = h.entries;
    hints.push_back(std::move(hint));
  }
  line["punctuationHints"] = std::move(hints);
  line["deadKeywordWarnings"] = Texts(s.deadKeywordWarnings);
  line["notices"] = Texts(notices);
  line["warnings"] = Texts(warnings);
  return Dumped(line);
}

int64_t NextRunNumber(std::string_view tail) {
  // Only whole lines count: the bytes after the last line end are a record cut short.
  size_t end = tail.rfind('\n');
  while (end != std::string_view::npos && end > 0) {
    size_t start = tail.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    Json record = Json::parse(tail.substr(start, end - start), nullptr, false);
    if (record.is_object() && record.contains("run") && record["run"].is_number_integer())
      return record["run"].get<int64_t>() + 1;
    if (start == 0) break;
    end = start - 1;
  }
  return 1;
}

DecisionRecords::DecisionRecords(std::unique_ptr<OutputFile> file, uint64_t length,
                                 const RunStamp& stamp)
    : file_(std::move(file)), length_(length), stampMembers_(StampMembers(stamp)) {}

const std::string& DecisionRecords::HostOf(Run& run, const std::string& dosPath) {
  auto [at, fresh] = hosts_.try_emplace(dosPath);
  if (fresh) {
    try {
      at->second = run.platform.fs.Resolve(dosPath);
    } catch (const RunError&) {
      // A path that reaches no host directory has no host form: the record says null.
    }
  }
  return at->second;
}

namespace {

const DecisionRecords::AreaHosts& HostsOnce(std::vector<DecisionRecords::AreaHosts>& hosts, int k,
                                            auto&& lookUp) {
  const auto at = static_cast<size_t>(k);
  if (hosts.size() <= at) hosts.resize(at + 1);
  if (!hosts[at].known) {
    hosts[at] = lookUp();
    hosts[at].known = true;
  }
  return hosts[at];
}

}  // namespace

const DecisionRecords::AreaHosts& DecisionRecords::SourceHosts(Run& run, int k) {
  return HostsOnce(sourceHosts_, k, [&] {
    const SourceArea& a = run.Source(k);
    return AreaHosts{HostOf(run, a.directory), HostOf(run, a.listFile), true};
  });
}

const DecisionRecords::AreaHosts& DecisionRecords::DestHosts(Run& run, int k) {
  return HostsOnce(destHosts_, k, [&] {
    const DestArea& a = run.Dest(k);
    return AreaHosts{HostOf(run, a.directory), HostOf(run, a.listFile), true};
  });
}

namespace {

// Linux may stop a write that a kill interrupts only where it crosses from one page of the file
// into the next: a write inside one page is whole or not made.
constexpr uint64_t kPage = 4096;

// The bytes from file offset `at` to the end of its page: a whole page at a page's start.
size_t PageLeft(uint64_t at) {
  return static_cast<size_t>(kPage - at % kPage);
}

}  // namespace

// The records are laid out as they will lie in the file: a line that would cross into the next
// page starts that page instead, the line before it padded with blanks (JSON allows them), so
// that every page ends with a line and a kill that stops a write between two pages leaves every
// line whole. A line longer than a page, or the first in a file that did not end at a page's
// end, crosses one all the same.
void DecisionRecords::Hold(const Decision& d) {
  const size_t start = held_.size();
  AppendDecisionJson(held_, d, stampMembers_, strings_);
  held_ += '\n';
  const size_t length = held_.size() - start, left = PageLeft(length_ + start);
  if (start > 0 && length > left) held_.insert(start - 1, left, ' ');
}

void DecisionRecords::WriteHeld() {
  if (held_.empty()) return;
  // The last page is filled too, so that the next lines start on a page of their own.
  held_.insert(held_.size() - 1, PageLeft(length_ + held_.size()) % kPage, ' ');
  try {
    file_->Write(held_);
  } catch (const RunError&) {
    // Rolls back what a failed write left of its lines, keeps them all to be written again, and
    // passes the failure on. A cut that fails too leaves a torn line, which the next run with
    // /JSON takes off.
    try {
      file_->Truncate(length_);
    } catch (const RunError&) {
    }
    throw;
  }
  length_ += held_.size();
  unsynced_ = true;
  held_.clear();
}

void DecisionRecords::Sync() {
  if (!file_ || !unsynced_) return;
  file_->Sync();
  unsynced_ = false;
}

std::string CheckDecisionLog(Run& run) {
  FileSystem& host = run.platform.fs.host();
  FileStat st;
  try {
    st = host.Stat(kDecisionLogName);
  } catch (const RunError& e) {
    return e.what();
  }
  const std::string where =
      std::string("cannot write ") + kDecisionLogName + " in " + host.CurrentDirectory();
  if (st.kind == FileKind::Missing) return "";
  if (st.kind != FileKind::Regular) return where + ": it is not a regular file";
  if (st.links > 1) return where + ": it has " + std::to_string(st.links) + " names";
  if (!host.MayWrite(kDecisionLogName)) return where + ": this user may not write it";
  return "";
}

namespace {

// Bytes read from the end of kovra.jsonl for the last run's number: far more than a record.
constexpr uint64_t kTailBytes = 1 << 20;

// Opens kovra.jsonl for appending, cut back to its last whole line.
std::unique_ptr<DecisionRecords> OpenDecisionLog(Run& run, const LocalDateTime& started) {
  DosFs& fs = run.platform.fs;
  std::unique_ptr<OutputFile> file = fs.OpenWrite(kDecisionLogName, WriteMode::Append);
  uint64_t length = file->Stat().size;
  const uint64_t from = length > kTailBytes ? length - kTailBytes : 0;
  std::string tail;
  if (length > 0)
    tail = fs.host().ReadAt(fs.Resolve(kDecisionLogName), from, static_cast<size_t>(length - from));
  size_t lastEnd = tail.rfind('\n');
  if (lastEnd != std::string::npos || from == 0) {
    uint64_t whole = lastEnd == std::string::npos ? 0 : from + lastEnd + 1;
    if (whole < length) {
      file->Truncate(whole);
      length = whole;
    }
  } else {
    // A line longer than anything Kovra writes: not ours to cut; ours start on a line of their own.
    file->Write("\n");
    ++length;
  }
  RunStamp stamp{NextRunNumber(tail), StartedText(started)};
  return std::make_unique<DecisionRecords>(std::move(file), length, stamp);
}

}  // namespace

void StartDecisionRecords(Run& run, const LocalDateTime& started) {
  // A plan's view prints the records itself.
  if (run.View().Explains()) {
    run.decisions = std::make_unique<DecisionRecords>();
    return;
  }
  std::string why;
  if (!run.trap.Run(why, [&] { run.decisions = OpenDecisionLog(run, started); })) {
    run.decisions = std::make_unique<DecisionRecords>();
    run.decisions->openFailure = why;
  }
}

void WriteDecision(Run& run, const Decision& d) {
  if (!run.decisions || run.View().Explains()) return;
  run.decisions->Hold(d);
}

void WriteHeldDecisions(Run& run, bool now) {
  constexpr size_t kEnoughBytes = 64 * 1024;
  if (!run.decisions || run.View().Explains()) return;
  if (!now && run.decisions->HeldBytes() < kEnoughBytes) return;
  run.trap.Run([&] {
    if (!run.decisions->Writes())
      throw RunError(std::string("cannot write ") + kDecisionLogName + ": " +
                     run.decisions->openFailure);
    run.decisions->WriteHeld();
  });
}

void SyncDecisions(Run& run) {
  if (!run.decisions || !run.decisions->Writes()) return;
  run.trap.Run([&] { run.decisions->Sync(); });
}

Decision EntryDecision(Run& run, Outcome outcome, int k) {
  Decision d;
  d.outcome = outcome;
  if (!run.decisions) return d;
  d.name = run.entry.fileName;
  FillSource(run, d, k);
  d.lines.reserve(run.entry.lines.size());
  for (const std::string& line : run.entry.lines) d.lines.push_back(Unpadded(line));
  return d;
}

Decision MatchedDecision(Run& run, Outcome outcome, int k, int area) {
  Decision d = EntryDecision(run, outcome, k);
  if (!run.decisions) return d;
  if (area >= 1 && area <= static_cast<int>(run.dests.size())) FillDestination(run, d, area);
  d.matched = true;
  d.why = &run.plan.explanation;
  d.hits = d.why->bestCount;
  // The default rule records the area it chose; any other forced choice is the operator's.
  if (run.match.bestCount >= kForcedCount)
    d.chosen = d.why->defaultArea != 0 ? Decision::Chosen::ByDefault : Decision::Chosen::ByOperator;
  return d;
}

Decision FileDecision(Run& run, Outcome outcome, int k, std::string_view name,
                      std::string_view records, std::string_view dosPath) {
  Decision d;
  d.outcome = outcome;
  if (!run.decisions) return d;
  d.name = name;
  FillSource(run, d, k);
  d.lines = LinesOf(records);
  const std::string_view directory = DirectoryPart(dosPath);
  int area = 0;
  for (size_t n = 0; n < run.dests.size() && area == 0; ++n)
    if (run.dests[n].directory == directory) area = static_cast<int>(n) + 1;
  if (area != 0) {
    FillDestination(run, d, area);
  } else if (!directory.empty()) {
    d.destination = directory;
    d.destinationHost = run.decisions->HostOf(run, std::string(directory));
  }
  return d;
}

}  // namespace kovra
