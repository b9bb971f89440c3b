#pragma once
// The compact binary form (see encoding.hpp), derived from the JSON
// declarations: a declared record is its fields in table order, a declared
// enumeration its index in the table, a tagged enumeration its alternative
// index followed by the payload. For code that declares records of its own
// (the hello records); everything else uses encoding.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarno/api/encoding.hpp"
#include "tarno/api/json_forms.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::api::compact {

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  Bytes& out_;
};

// Every read returns false on the first problem; the record is then refused.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }

  bool byte(std::uint8_t& out) {
    if (pos_ == in_.size()) return false;
    out = in_[pos_++];
    return true;
  }

  // At most `N` bytes; the N-th may carry no more than `last` (the bits that
  // still fit the type), which also rules out a continuation bit there.
  template <unsigned N, std::uint8_t last>
  bool varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < N; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      if (i == N - 1) {
        if (b > last) return false;
        out = value | (std::uint64_t{b} << (7 * i));
        return true;
      }
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return false;
  }

  bool length(std::size_t& out) {
    std::uint64_t n = 0;
    if (!varint<10, 0x01>(n) || n > remaining()) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }

  bool raw(std::size_t n, ByteView& out) {
    if (n > remaining()) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

bool valid_utf8(ByteView text);

// Form<T>: write(Writer&, const T&) and read(Reader&, T&) -> bool.
template <class T>
struct Form;

namespace detail {

template <class Int, unsigned N, std::uint8_t last>
struct VarintForm {
  static void write(Writer& w, Int v) { w.varint(v); }
  static bool read(Reader& r, Int& out) {
    std::uint64_t v = 0;
    if (!r.varint<N, last>(v)) return false;
    out = static_cast<Int>(v);
    return true;
  }
};

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

// Variant indices are u32 varints, one byte for every enumeration here.
inline bool read_index(Reader& r, std::size_t count, std::size_t& out) {
  std::uint64_t v = 0;
  if (!r.varint<5, 0x0F>(v) || v >= count) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

}  // namespace detail

template <>
struct Form<std::uint16_t> : detail::VarintForm<std::uint16_t, 3, 0x03> {};
template <>
struct Form<std::uint32_t> : detail::VarintForm<std::uint32_t, 5, 0x0F> {};
template <>
struct Form<std::uint64_t> : detail::VarintForm<std::uint64_t, 10, 0x01> {};

template <>
struct Form<bool> {
  static void write(Writer& w, bool v) { w.byte(v ? 1 : 0); }
  static bool read(Reader& r, bool& out) {
    std::uint8_t b = 0;
    if (!r.byte(b) || b > 1) return false;
    out = b == 1;
    return true;
  }
};

template <>
struct Form<std::string> {
  static void write(Writer& w, const std::string& v) {
    w.varint(v.size());
    w.raw({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
  static bool read(Reader& r, std::string& out) {
    std::size_t n = 0;
    ByteView bytes;
    if (!r.length(n) || !r.raw(n, bytes) || !valid_utf8(bytes)) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
};

template <>
struct Form<Bytes> {
  static void write(Writer& w, const Bytes& v) {
    w.varint(v.size());
    w.raw(v);
  }
  static bool read(Reader& r, Bytes& out) {
    std::size_t n = 0;
    ByteView bytes;
    if (!r.length(n) || !r.raw(n, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
  }
};

// A fixed-size byte string: its bytes as they are, with no length.
template <std::size_t N>
struct Form<std::array<std::uint8_t, N>> {
  static void write(Writer& w, const std::array<std::uint8_t, N>& v) { w.raw(v); }
  static bool read(Reader& r, std::array<std::uint8_t, N>& out) {
    ByteView bytes;
    if (!r.raw(N, bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  }
};

template <>
struct Form<NoAnswer> {
  static void write(Writer&, const NoAnswer&) {}
  static bool read(Reader&, NoAnswer&) { return true; }
};

template <json::DeclaredRecord R>
struct Form<R> {
  static constexpr const auto& decl = json::record_decl<R>;

  static void write(Writer& w, const R& value) {
    std::apply([&](const auto&... f) { (write_field(w, f, value), ...); }, decl.fields);
  }
  static bool read(Reader& r, R& out) {
    return std::apply([&](const auto&... f) { return (read_field(r, f, out) && ...); }, decl.fields);
  }

 private:
  template <class F>
  static void write_field(Writer& w, const F& f, const R& value) {
    static_assert(!F::is_optional, "the compact form has no optional fields");
    Form<typename F::member_type>::write(w, value.*(f.member));
  }
  template <class F>
  static bool read_field(Reader& r, const F& f, R& out) {
    return Form<typename F::member_type>::read(r, out.*(f.member));
  }
};

template <json::DeclaredEnum E>
struct Form<E> {
  static constexpr const auto& decl = json::enum_decl<E>;

  // A value outside the table (made by a cast) is written as its number,
  // which no reader accepts.
  static void write(Writer& w, E value) {
    for (std::size_t i = 0; i < decl.variants.size(); ++i) {
      if (decl.variants[i].value == value) return w.varint(i);
    }
    w.varint(static_cast<std::uint64_t>(value));
  }
  static bool read(Reader& r, E& out) {
    std::size_t i = 0;
    if (!detail::read_index(r, decl.variants.size(), i)) return false;
    out = decl.variants[i].value;
    return true;
  }
};

template <json::DeclaredTagged E>
struct Form<E> {
  using Base = decltype(detail::variant_base(std::declval<const E&>()));
  static constexpr const auto& decl = json::enum_decl<E>;
  using Variants = std::remove_cvref_t<decltype(decl.variants)>;
  static constexpr std::size_t size = std::variant_size_v<Base>;
  using Indices = std::make_index_sequence<size>;

  static void write(Writer& w, const E& value) {
    w.varint(value.index());
    write_at(w, value, Indices{});
  }
  static bool read(Reader& r, E& out) {
    std::size_t i = 0;
    if (!detail::read_index(r, size, i)) return false;
    return read_at(r, i, out, Indices{});
  }

 private:
  template <std::size_t I>
  static constexpr bool is_unit = std::is_same_v<std::tuple_element_t<I, Variants>, json::Unit>;

  // The alternative itself, or its declared member.
  template <std::size_t I, class A>
  static auto& payload_ref(A& alternative) {
    using V = std::tuple_element_t<I, Variants>;
    if constexpr (std::is_same_v<V, json::Payload>) {
      return alternative;
    } else {
      return alternative.*(std::get<I>(decl.variants).member);
    }
  }

  template <std::size_t I>
  static void write_one(Writer& w, const E& value) {
    if constexpr (!is_unit<I>) {
      if (value.index() != I) return;
      const auto& payload = payload_ref<I>(std::get<I>(static_cast<const Base&>(value)));
      Form<std::remove_cvref_t<decltype(payload)>>::write(w, payload);
    }
  }
  template <std::size_t... I>
  static void write_at(Writer& w, const E& value, std::index_sequence<I...>) {
    (write_one<I>(w, value), ...);
  }

  template <std::size_t I>
  static bool read_one(Reader& r, E& out) {
    auto& alternative = out.template emplace<I>();
    if constexpr (is_unit<I>) {
      return true;
    } else {
      auto& payload = payload_ref<I>(alternative);
      return Form<std::remove_cvref_t<decltype(payload)>>::read(r, payload);
    }
  }
  template <std::size_t... I>
  static bool read_at(Reader& r, std::size_t i, E& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((i == I && (ok = read_one<I>(r, out), true)) || ...);
    return ok;
  }
};

template <class Answer>
struct Form<std::expected<Answer, ApiError>> {
  static void write(Writer& w, const std::expected<Answer, ApiError>& value) {
    if (value) {
      w.byte(0);
      Form<Answer>::write(w, *value);
    } else {
      w.byte(1);
      Form<ApiError>::write(w, value.error());
    }
  }
  static bool read(Reader& r, std::expected<Answer, ApiError>& out) {
    std::size_t i = 0;
    if (!detail::read_index(r, 2, i)) return false;
    if (i == 0) {
      Answer answer{};
      if (!Form<Answer>::read(r, answer)) return false;
      out = std::move(answer);
      return true;
    }
    ApiError error;
    if (!Form<ApiError>::read(r, error)) return false;
    out = std::unexpected(std::move(error));
    return true;
  }
};

template <class T>
void encode(const T& value, Bytes& out) {
  Writer w(out);
  Form<T>::write(w, value);
}

template <class T>
std::expected<T, DecodeError> decode(ByteView payload) {
  Reader r(payload);
  T value{};
  if (!Form<T>::read(r, value)) {
    return std::unexpected(DecodeError{DecodeError::Kind::malformed, std::string(kMalformedCompact)});
  }
  if (r.remaining() != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::trailing_bytes, std::string(kTrailingCompact)});
  }
  return value;
}

}  // namespace tarno::api::compact
