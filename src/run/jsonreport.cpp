#include "run/jsonreport.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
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

// A name in the records, padded so that it is copied as a whole 32 bytes, without a call.
struct PaddedName {
  char bytes[32] = {};
  size_t length = 0;
};

constexpr PaddedName Padded(std::string_view name) {
  PaddedName padded;
  for (size_t n = 0; n < name.size(); ++n) padded.bytes[n] = name[n];
  padded.length = name.size();
  return padded;
}

// The outcomes' names by their values.
constexpr auto kPaddedOutcomes = [] {
  std::array<PaddedName, std::size(kOutcomeNames)> names{};
  for (const OutcomeNameRow& row : kOutcomeNames)
    names[static_cast<size_t>(row.outcome)] = Padded(row.name);
  return names;
}();

constexpr std::string_view RuleName(MatchExplanation::Rule rule) {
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

constexpr std::string_view ChosenName(Decision::Chosen chosen) {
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

const PaddedName& PaddedOutcome(Outcome outcome) {
  static constexpr PaddedName kNone{};
  const auto at = static_cast<size_t>(outcome);
  return at < kPaddedOutcomes.size() ? kPaddedOutcomes[at] : kNone;
}

const PaddedName& PaddedRule(MatchExplanation::Rule rule) {
  using Rule = MatchExplanation::Rule;
  static constexpr PaddedName kNames[] = {
      Padded(RuleName(Rule::SingleWinner)), Padded(RuleName(Rule::Tie)),
      Padded(RuleName(Rule::UnderLowestLimit)), Padded(RuleName(Rule::NoHits))};
  return kNames[static_cast<size_t>(rule)];
}

const PaddedName& PaddedChosen(Decision::Chosen chosen) {
  using Chosen = Decision::Chosen;
  static constexpr PaddedName kNames[] = {Padded(ChosenName(Chosen::ByHits)),
                                          Padded(ChosenName(Chosen::ByDefault)),
                                          Padded(ChosenName(Chosen::ByOperator))};
  return kNames[static_cast<size_t>(chosen)];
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
  size_t end = line.size();
  // Eight blanks at a time first: a record is padded with many.
  constexpr uint64_t kBlanks = 0x2020202020202020u;
  for (uint64_t word; end >= 8; end -= 8) {
    std::memcpy(&word, line.data() + end - 8, 8);
    if (word != kBlanks) break;
  }
  while (end > 0 && line[end - 1] == ' ') --end;
  return line.substr(0, end);
}

// Calls line(text) for each line of the entry of `d`, as written; `padded` keeps the blanks
// that pad the lines of the entry in hand, which is enough to measure them.
template <class Line>
void ForEachLine(const Decision& d, bool padded, Line&& line) {
  if (d.entryLines != nullptr) {
    for (const std::string& text : *d.entryLines) line(padded ? text : Unpadded(text));
    return;
  }
  for (std::string_view records = d.records; !records.empty();) {
    const size_t end = records.find("\r\n");
    line(Unpadded(records.substr(0, end)));
    records.remove_prefix(end == std::string_view::npos ? records.size() : end + 2);
  }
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

// Plain bytes are found 16 at a time: a vector compare flags the special ones, and the first flag
// is the first special byte. Fewer than 16 are read as two words that overlap, both inside the
// text, side by side in one vector.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using SignedBytes16 = signed char __attribute__((vector_size(16)));
using Words16 = uint64_t __attribute__((vector_size(16)));
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Bit n set where byte n of `x` is special.
unsigned SpecialMask(Bytes16 x) {
  // Bytes 32 to 126 moved to -128 to -34, so that one signed compare finds the rest.
  const auto moved = reinterpret_cast<SignedBytes16>(x + 96);
  const auto flags = reinterpret_cast<Bytes16>((moved > -34) | (x == '"') | (x == '\\'));
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(flags)));
#else
  // Each flag's high bit gathered into the top byte by one multiply per half.
  constexpr uint64_t kGather = 0x0102040810204080u;
  const auto words = reinterpret_cast<Words16>(flags) >> 7 & 0x0101010101010101u;
  return static_cast<unsigned>((words[0] * kGather) >> 56 | ((words[1] * kGather) >> 56) << 8);
#endif
}

template <class T>
T Load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void Store(char* to, T value) {
  std::memcpy(to, &value, sizeof value);
}

size_t FirstSet(unsigned mask) {
  return static_cast<size_t>(std::countr_zero(mask));
}

// Copies the plain bytes that start [p, end) to `to`, which has room for 32 bytes more than the
// text; returns where they end, and `to` after them.
[[gnu::always_inline]] inline const char* CopyPlain(char*& to, const char* p, const char* end) {
  // Two vectors a turn while there are: one test of their masks together.
  for (; end - p >= 32; p += 32, to += 32) {
    const auto x = Load<Bytes16>(p), y = Load<Bytes16>(p + 16);
    Store(to, x);
    Store(to + 16, y);
    if (const unsigned mask = SpecialMask(x) | SpecialMask(y) << 16) {
      to += FirstSet(mask);
      return p + FirstSet(mask);
    }
  }
  if (end - p >= 16) {
    const auto x = Load<Bytes16>(p);
    Store(to, x);
    if (const unsigned mask = SpecialMask(x)) {
      to += FirstSet(mask);
      return p + FirstSet(mask);
    }
    p += 16;
    to += 16;
  }
  const auto n = static_cast<size_t>(end - p);
  size_t plain = n;
  if (kLittleEndian && n >= 8) {
    // Bit i of the second word stands for byte n - 16 + i.
    const auto first = Load<uint64_t>(p), last = Load<uint64_t>(end - 8);
    Store(to, first);
    Store(to + n - 8, last);
    if (const unsigned mask = SpecialMask(reinterpret_cast<Bytes16>(Words16{first, last})))
      plain = (mask & 0xFF) != 0 ? FirstSet(mask) : n - 16 + FirstSet(mask);
  } else if (kLittleEndian && n >= 4) {
    // The same in 4 bytes; the vector's upper half is zeros, which are special.
    const auto first = Load<uint32_t>(p), last = Load<uint32_t>(end - 4);
    Store(to, first);
    Store(to + n - 4, last);
    const uint64_t both = first | uint64_t{last} << 32;
    if (const unsigned mask = SpecialMask(reinterpret_cast<Bytes16>(Words16{both, 0})) & 0xFF)
      plain = (mask & 0xF) != 0 ? FirstSet(mask) : n - 8 + FirstSet(mask);
  } else {
    for (plain = 0; plain < n && Plain(p[plain]); ++plain) to[plain] = p[plain];
  }
  to += plain;
  return p + plain;
}

}  // namespace

// A record is written in two passes over the same members: the first adds up how much room each
// piece may take, the second writes them through a pointer into that room, so that a piece costs
// a copy rather than a check and a call. Both carry their place as a value, which stays in a
// register.
class JsonWriter {
 public:
  JsonWriter()
      : value_(std::string()),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(escaped_), ' ',
                    Json::error_handler_t::replace) {
    // JSON escapes one character at a time, so the library's form of a text is the forms of its
    // characters one after another: the library is asked once for each code page 437 byte, and
    // for each ASCII byte of UTF-8 text, and its answers are kept ready to be stored 8 bytes at
    // a time.
    for (size_t c = 0; c < 256; ++c) {
      const std::string byte(1, static_cast<char>(c));
      cp437Forms_[c] = Form(Escaped(Cp437ToUtf8(byte)));
      cp437Longest_ = std::max<size_t>(cp437Longest_, cp437Forms_[c].length);
      if (c < 128) asciiForms_[c] = Form(Escaped(byte));
    }
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Room past the end of what a record's pieces may take, for the whole words that end them.
  static constexpr size_t kSlack = sizeof(PaddedName::bytes);
  // The most that a string of `n` bytes of code page 437, or of UTF-8, takes with its quotes.
  size_t TextRoom(size_t n) const { return cp437Longest_ * n + 2; }
  // A byte that is not UTF-8 becomes U+FFFD, 3 bytes; a control character \u00XX, 6.
  static size_t Utf8Room(size_t n) { return 6 * n + 2; }

  // A JSON string of code page 437 text at `to`: the plain runs copied, each other byte as its
  // form. Returns its end.
  [[gnu::always_inline]] char* Text(char* to, std::string_view cp437) const {
    const char* p = cp437.data();
    const char* const end = p + cp437.size();
    *to++ = '"';
    for (;;) {
      p = CopyPlain(to, p, end);
      if (p == end) break;
      to = cp437Forms_[static_cast<unsigned char>(*p++)].Put(to);
    }
    *to++ = '"';
    return to;
  }
  // A JSON string of UTF-8 text; a byte that is not UTF-8 becomes U+FFFD.
  char* Utf8(char* to, std::string_view utf8) {
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    *to++ = '"';
    for (;;) {
      p = CopyPlain(to, p, end);
      if (p == end) break;
      const char* plainAgain = p;
      while (plainAgain != end && !Plain(*plainAgain)) ++plainAgain;
      const std::string_view rest(p, static_cast<size_t>(plainAgain - p));
      if (std::all_of(rest.begin(), rest.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 128; })) {
        for (char c : rest) to = asciiForms_[static_cast<unsigned char>(c)].Put(to);
      } else {
        // Bytes that may not be UTF-8: the library replaces what is not, and how depends on the
        // bytes around. Cut between plain bytes, `rest` holds whole UTF-8 sequences, or bytes
        // the library replaces alike.
        const std::string_view escaped = Escaped(rest);
        std::memcpy(to, escaped.data(), escaped.size());
        to += escaped.size();
      }
      p = plainAgain;
    }
    *to++ = '"';
    return to;
  }

 private:
  // A character as the library writes it inside a string, padded to be stored whole.
  struct Form {
    Form() = default;
    explicit Form(std::string_view escaped) : length(static_cast<uint8_t>(escaped.size())) {
      if (escaped.size() > sizeof bytes) throw std::logic_error("a JSON form of one byte too long");
      std::memcpy(bytes, escaped.data(), escaped.size());
    }
    char* Put(char* to) const {
      std::memcpy(to, bytes, sizeof bytes);
      return to + length;
    }
    char bytes[8] = {};
    uint8_t length = 0;
  };

  // `utf8` as the library writes it inside a string, without the quotes around it.
  std::string_view Escaped(std::string_view utf8) {
    value_.get_ref<std::string&>().assign(utf8);
    escaped_.clear();
    serializer_.dump(value_, false, false, 0);
    return std::string_view(escaped_).substr(1, escaped_.size() - 2);
  }

  std::array<Form, 256> cp437Forms_;  // by byte
  size_t cp437Longest_ = 1;
  std::array<Form, 128> asciiForms_;
  std::string escaped_;  // what the serializer writes
  Json value_;           // one string value, reused
  nlohmann::detail::serializer<Json> serializer_;
};

namespace {

// The first pass: each piece adds the most it may take to the place, a count of bytes.
struct Measure {
  JsonWriter& writer;
  static constexpr size_t kNumberRoom = 20;  // the longest int64_t

  size_t Put(size_t at, std::string_view piece) const { return at + piece.size(); }
  size_t Put(size_t at, char) const { return at + 1; }
  size_t Put(size_t at, const PaddedName& name) const { return at + name.length; }
  size_t Number(size_t at, int64_t) const { return at + kNumberRoom; }
  size_t Text(size_t at, std::string_view cp437) const {
    return at + writer.TextRoom(cp437.size());
  }
  size_t Utf8(size_t at, std::string_view utf8) const {
    return at + JsonWriter::Utf8Room(utf8.size());
  }
  size_t Host(size_t at, std::string_view host) const {
    return at + std::max(JsonWriter::Utf8Room(host.size()), "null"sv.size());
  }
};

// The second pass: each piece is written at the place, a pointer into the room measured.
struct Write {
  JsonWriter& writer;

  [[gnu::always_inline]] char* Put(char* to, std::string_view piece) const {
    std::memcpy(to, piece.data(), piece.size());
    return to + piece.size();
  }
  char* Put(char* to, char c) const {
    *to = c;
    return to + 1;
  }
  char* Put(char* to, const PaddedName& name) const {
    std::memcpy(to, name.bytes, sizeof name.bytes);
    return to + name.length;
  }
  char* Number(char* to, int64_t n) const {
    // Counts and area numbers: mostly one or two digits.
    if (n >= 0 && n < 10) {
      *to = static_cast<char>('0' + n);
      return to + 1;
    }
    if (n >= 10 && n < 100) {
      to[0] = static_cast<char>('0' + n / 10);
      to[1] = static_cast<char>('0' + n % 10);
      return to + 2;
    }
    return std::to_chars(to, to + Measure::kNumberRoom, n).ptr;
  }
  char* Text(char* to, std::string_view cp437) const { return writer.Text(to, cp437); }
  char* Utf8(char* to, std::string_view utf8) const { return writer.Utf8(to, utf8); }
  // A host path, or null where there is none.
  char* Host(char* to, std::string_view host) const {
    return host.empty() ? Put(to, "null"sv) : writer.Utf8(to, host);
  }
};

// Appends to `out` what `members(pass, place)` writes, measured first.
template <class Members>
void Render(RecordBytes& out, JsonWriter& writer, Members&& members) {
  const size_t room = members(Measure{writer}, size_t{0}) + JsonWriter::kSlack;
  out.SetEnd(members(Write{writer}, out.Room(room)));
}

template <class Members>
void Render(std::string& out, JsonWriter& writer, Members&& members) {
  RecordBytes bytes;
  Render(bytes, writer, members);
  out += bytes.View();
}

template <class Pass, class At>
At SourceMembers(const Pass& o, At at, const Decision& d) {
  at = o.Put(at, "{\"area\":"sv);
  at = o.Number(at, d.sourceArea);
  at = o.Put(at, ",\"directory\":"sv);
  at = o.Text(at, d.sourceDirectory);
  at = o.Put(at, ",\"directoryHost\":"sv);
  at = o.Host(at, d.sourceDirectoryHost);
  at = o.Put(at, ",\"list\":"sv);
  at = o.Text(at, d.sourceList);
  at = o.Put(at, ",\"listHost\":"sv);
  at = o.Host(at, d.sourceListHost);
  return o.Put(at, '}');
}

template <class Pass, class At>
At DestinationMembers(const Pass& o, At at, const Decision& d) {
  at = o.Put(at, "{\"area\":"sv);
  at = d.area == 0 ? o.Put(at, "null"sv) : o.Number(at, d.area);
  at = o.Put(at, ",\"directory\":"sv);
  at = o.Text(at, d.destination);
  at = o.Put(at, ",\"directoryHost\":"sv);
  at = o.Host(at, d.destinationHost);
  if (d.area == 0) return o.Put(at, ",\"list\":null,\"listHost\":null}"sv);
  at = o.Put(at, ",\"list\":"sv);
  at = o.Text(at, d.destinationList);
  at = o.Put(at, ",\"listHost\":"sv);
  at = o.Host(at, d.destinationListHost);
  return o.Put(at, '}');
}

// The made string at `index` of `made`, rendered with `members` the first time.
template <class Members>
[[gnu::noinline]] const std::string& MakeOnce(std::vector<std::string>& made, size_t at,
                                              JsonWriter& writer, Members&& members) {
  if (made.size() <= at) made.resize(at + 1);
  if (made[at].empty()) Render(made[at], writer, members);
  return made[at];
}

template <class Members>
const std::string& Once(std::vector<std::string>& made, int index, JsonWriter& writer,
                        Members&& members) {
  const auto at = static_cast<size_t>(index);
  if (at < made.size() && !made[at].empty()) return made[at];
  return MakeOnce(made, at, writer, members);
}

template <class Pass, class At>
At Leaders(const Pass& o, At at, const MatchExplanation& why, JsonStrings& strings) {
  at = o.Put(at, '[');
  for (const MatchExplanation::Area& a : why.leaders) {
    if (&a != &why.leaders.front()) at = o.Put(at, ',');
    at = o.Put(at, strings.LeaderStart(a.area, a.directory));
    at = o.Number(at, a.count);
    at = o.Put(at, ",\"keywords\":["sv);
    for (size_t n = 0; n < static_cast<size_t>(a.count); ++n) {
      if (n != 0) at = o.Put(at, ',');
      at = o.Text(at, why.Keyword(a, n));
    }
    at = o.Put(at, "]}"sv);
  }
  return o.Put(at, ']');
}

// The members that say why: null before the keywords were counted.
template <class Pass, class At>
At Reasons(const Pass& o, At at, const Decision& d, JsonStrings& strings) {
  if (!d.matched || d.why == nullptr)
    return o.Put(at,
                 ",\"hits\":null,\"chosen\":null,\"rule\":null,\"defaultArea\":null,"
                 "\"leaders\":null"sv);
  at = o.Put(at, ",\"hits\":"sv);
  at = o.Number(at, d.hits);
  at = o.Put(at, ",\"chosen\":\""sv);
  at = o.Put(at, PaddedChosen(d.chosen));
  at = o.Put(at, "\",\"rule\":\""sv);
  at = o.Put(at, PaddedRule(d.why->rule));
  at = o.Put(at, "\",\"defaultArea\":"sv);
  at = d.why->defaultArea == 0 ? o.Put(at, "null"sv) : o.Number(at, d.why->defaultArea);
  at = o.Put(at, ",\"leaders\":"sv);
  return Leaders(o, at, *d.why, strings);
}

// Written member by member, in the order the man page gives; `places`, the members that name the
// areas, is rendered already.
template <class Pass, class At>
At DecisionMembers(const Pass& o, At at, const Decision& d, std::string_view stamp,
                   std::string_view places, bool lineEnd, JsonStrings& strings) {
  at = o.Put(at, "{\"type\":\"decision\""sv);
  at = o.Put(at, stamp);
  at = o.Put(at, ",\"name\":"sv);
  at = o.Text(at, d.name);
  at = o.Put(at, ",\"outcome\":\""sv);
  at = o.Put(at, PaddedOutcome(d.outcome));
  at = o.Put(at, "\",\"text\":"sv);
  at = o.Text(at, d.text);
  at = o.Put(at, places);
  at = Reasons(o, at, d, strings);
  at = o.Put(at, ",\"lines\":["sv);
  bool first = true;
  ForEachLine(d, std::is_same_v<Pass, Measure>, [&](std::string_view line) {
    if (!first) at = o.Put(at, ',');
    at = o.Text(at, line);
    first = false;
  });
  at = o.Put(at, "],\"cause\":"sv);
  at = d.cause.empty() ? o.Put(at, "null"sv) : o.Text(at, d.cause);
  return lineEnd ? o.Put(at, "}\n"sv) : o.Put(at, '}');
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

char* RecordBytes::Room(size_t n) {
  if (capacity_ - size_ < n) {
    capacity_ = std::max(2 * capacity_, size_ + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity_);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
  }
  return data_.get() + size_;
}

void RecordBytes::SetEnd(const char* end) {
  size_ = static_cast<size_t>(end - data_.get());
}

void RecordBytes::Insert(size_t at, size_t n, char c) {
  Room(n);
  char* const p = data_.get();
  std::memmove(p + at + n, p + at, size_ - at);
  std::memset(p + at, c, n);
  size_ += n;
}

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
  Render(out, *writer_, [&](const auto& o, auto at) { return o.Utf8(at, utf8); });
}

void JsonStrings::Text(std::string& out, std::string_view cp437) {
  Render(out, *writer_, [&](const auto& o, auto at) { return o.Text(at, cp437); });
}

const std::string& JsonStrings::Source(const Decision& d) {
  return Once(sources_, d.sourceArea, *writer_,
              [&](const auto& o, auto at) { return SourceMembers(o, at, d); });
}

std::string_view JsonStrings::Destination(const Decision& d) {
  const auto members = [&](const auto& o, auto at) { return DestinationMembers(o, at, d); };
  if (d.area != 0) return Once(destinations_, d.area, *writer_, members);
  // Where an archive lies outside every file area: seldom, and not the same twice.
  other_.clear();
  Render(other_, *writer_, members);
  return other_;
}

std::string_view JsonStrings::Places(const Decision& d) {
  const bool areas = d.sourceArea != 0 && d.area != 0 && !d.destination.empty();
  const auto k = static_cast<size_t>(d.sourceArea), area = static_cast<size_t>(d.area);
  if (areas && k < places_.size() && area < places_[k].size() && !places_[k][area].empty())
    return places_[k][area];
  std::string joined(",\"source\":"sv);
  joined += d.sourceArea == 0 ? "null"sv : std::string_view(Source(d));
  joined += ",\"destination\":"sv;
  joined += d.destination.empty() ? "null"sv : Destination(d);
  if (!areas) {
    other_ = std::move(joined);
    return other_;
  }
  if (places_.size() <= k) places_.resize(k + 1);
  if (places_[k].size() <= area) places_[k].resize(area + 1);
  places_[k][area] = std::move(joined);
  return places_[k][area];
}

const std::string& JsonStrings::LeaderStart(int area, std::string_view directory) {
  return Once(leaderStarts_, area, *writer_, [&](const auto& o, auto at) {
    at = o.Put(at, "{\"area\":"sv);
    at = o.Number(at, area);
    at = o.Put(at, ",\"directory\":"sv);
    at = o.Text(at, directory);
    return o.Put(at, ",\"hits\":"sv);
  });
}

void JsonStrings::Record(RecordBytes& out, const Decision& d, std::string_view stamp,
                         bool lineEnd) {
  const std::string_view places = Places(d);
  Render(out, *writer_, [&](const auto& o, auto at) {
    return DecisionMembers(o, at, d, stamp, places, lineEnd, *this);
  });
}

std::string JsonStrings::Stamp(const RunStamp& stamp) {
  std::string text;
  Render(text, *writer_, [&](const auto& o, auto at) {
    at = o.Put(at, ",\"run\":"sv);
    at = o.Number(at, stamp.run);
    at = o.Put(at, ",\"started\":"sv);
    return o.Utf8(at, stamp.started);
  });
  return text;
}

std::string DecisionJson(const Decision& d, const RunStamp* stamp, JsonStrings& strings) {
  RecordBytes out;
  strings.Record(out, d, stamp ? strings.Stamp(*stamp) : std::string());
  return std::string(out.View());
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
    : file_(std::move(file)), length_(length), stampMembers_(strings_.Stamp(stamp)) {}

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

const DecisionRecords::AreaHosts& DecisionRecords::LookUpSourceHosts(Run& run, int k) {
  return HostsOnce(sourceHosts_, k, [&] {
    const SourceArea& a = run.Source(k);
    return AreaHosts{HostOf(run, a.directory), HostOf(run, a.listFile), true};
  });
}

const DecisionRecords::AreaHosts& DecisionRecords::LookUpDestHosts(Run& run, int k) {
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
  strings_.Record(held_, d, stampMembers_, true);
  const size_t length = held_.size() - start, left = PageLeft(length_ + start);
  if (start > 0 && length > left) held_.Insert(start - 1, left, ' ');
}

void DecisionRecords::WriteHeld() {
  if (held_.empty()) return;
  // The last page is filled too, so that the next lines start on a page of their own.
  held_.Insert(held_.size() - 1, PageLeft(length_ + held_.size()) % kPage, ' ');
  try {
    file_->Write(held_.View());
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
  d.entryLines = &run.entry.lines;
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
  d.records = records;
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
