#include "data/secret_mask.hpp"


namespace brivok {

namespace {

using namespace std::string_view_literals;

bool ident_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || c == '-' ||
         c == '.';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool space(char c) { return c == ' ' || c == '\t'; }

bool value_end(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '}' || c == ']' ||
         c == ')' || c == '&' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// Values that carry no secret: empty, already masked, null/bool, numbers.
bool worth_masking(std::string_view v) {
  if (v.empty() || v == kMaskedValue) return false;
  if (ieq(v, "null") || ieq(v, "none") || ieq(v, "true") || ieq(v, "false")) return false;
  bool numeric = true;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) numeric = false;
  return !numeric;
}

// End of an unquoted value starting at `i`.
size_t unquoted_end(std::string_view t, size_t i) {
  while (i < t.size() && !value_end(t[i])) ++i;
  return i;
}

// End (index of the closing quote, or of the line end) of a quoted value.
size_t quoted_end(std::string_view t, size_t i, char q) {
  while (i < t.size() && t[i] != q && t[i] != '\n') {
    if (t[i] == '\\' && i + 1 < t.size()) ++i;
    ++i;
  }
  return i;
}

// How a scan that may run into the end of the text came out: not found,
// found, or undecided until more text arrives.
enum class Scan { No, Yes, More };

// After "Bearer"/"Basic" and blanks: the span of the credential, if any.
Scan scheme_credential(std::string_view t, size_t word_end, bool final, size_t& from, size_t& to) {
  const size_t n = t.size();
  size_t k = word_end;
  if (k >= n) return final ? Scan::No : Scan::More;
  if (!space(t[k])) return Scan::No;
  while (k < n && space(t[k])) ++k;
  size_t e = unquoted_end(t, k);
  if (e == n && !final) return Scan::More;
  if (e == k) return Scan::No;
  from = k;
  to = e;
  return Scan::Yes;
}

// Whole segment words that name a secret; "key"/"keys" only after one of the
// qualifiers below. Most words of a log fail on their length or first letter.
bool secret_segment(std::string_view s, std::string_view before) {
  if (s.size() < 3 || s.size() > 13) return false;
  switch (lower(s[0])) {
    case 't': return ieq(s, "token"sv);
    case 's': return ieq(s, "secret"sv) || ieq(s, "secretkey"sv);
    case 'p': return ieq(s, "password"sv) || ieq(s, "passwd"sv) || ieq(s, "passphrase"sv);
    case 'a': return ieq(s, "authorization"sv) || ieq(s, "apikey"sv) || ieq(s, "accesstoken"sv);
    case 'c': return ieq(s, "credential"sv) || ieq(s, "credentials"sv);
    case 'k': break;
    default: return false;
  }
  if (before.empty() || !(ieq(s, "key"sv) || ieq(s, "keys"sv))) return false;
  for (std::string_view p : {"api"sv, "access"sv, "private"sv, "secret"sv, "aes"sv, "app"sv, "encrypt"sv,
                             "encryption"sv, "signing"sv, "client"sv})
    if (ieq(before, p)) return true;
  return false;
}

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Masks `t` into `out` and answers how much of `t` it handled. Unless
// `final`, it stops before a word whose key, value or credential may go on
// past the end of `t`: the caller hands that rest in again with more text.
// Every construct lies within one line, so a text cut anywhere comes out
// as the whole text would.
size_t mask_into(std::string_view t, bool final, std::string& out) {
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    if (!ident_char(t[i]) || (i > 0 && ident_char(t[i - 1]))) {
      const size_t from = i++;
      while (i < n && !ident_char(t[i])) ++i;
      out.append(t.substr(from, i - from));
      continue;
    }
    const size_t w = i;
    size_t j = i;
    while (j < n && ident_char(t[j])) ++j;
    if (j == n && !final) return w;
    const std::string_view word = t.substr(w, j - w);
    auto keep_word = [&] {
      out.append(word);
      i = j;
    };

    // "sk-..." style keys anywhere.
    if (word.size() >= 19 && word.substr(0, 3) == "sk-") {
      out.append("sk-");
      out.append(kMaskedValue);
      i = j;
      continue;
    }
    // "Bearer <token>" anywhere.
    if (ieq(word, "bearer"sv)) {
      size_t from = 0, to = 0;
      Scan sc = scheme_credential(t, j, final, from, to);
      if (sc == Scan::More) return w;
      if (sc == Scan::Yes && worth_masking(t.substr(from, to - from))) {
        out.append(t.substr(w, from - w));
        out.append(kMaskedValue);
        i = to;
        continue;
      }
    }
    if (!is_secret_key_name(word)) {
      keep_word();
      continue;
    }

    // key, optional closing quote, blanks, "=" or ":", blanks, optional quote.
    size_t k = j;
    if (k < n && (t[k] == '"' || t[k] == '\'')) ++k;
    while (k < n && space(t[k])) ++k;
    if (k >= n && !final) return w;
    if (k >= n || (t[k] != '=' && t[k] != ':')) {
      keep_word();
      continue;
    }
    ++k;
    while (k < n && space(t[k])) ++k;
    char quote = 0;
    if (k < n && (t[k] == '"' || t[k] == '\'')) quote = t[k++];
    size_t v = k;
    size_t e = quote ? quoted_end(t, v, quote) : unquoted_end(t, v);
    if (e >= n && !final) return w;
    std::string_view value = t.substr(v, e - v);
    if (!quote && (ieq(value, "bearer") || ieq(value, "basic") || ieq(value, "token"))) {
      size_t from = 0, to = 0;
      Scan sc = scheme_credential(t, e, final, from, to);
      if (sc == Scan::More) return w;
      if (sc == Scan::Yes) {
        v = from;
        e = to;
        value = t.substr(v, e - v);
      }
    }
    if (quote) {  // "Bearer <token>" inside quotes keeps its scheme
      for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
        if (value.size() > scheme.size() + 1 && ieq(value.substr(0, scheme.size()), scheme) &&
            space(value[scheme.size()])) {
          size_t k2 = v + scheme.size();
          while (k2 < e && space(t[k2])) ++k2;
          v = k2;
          value = t.substr(v, e - v);
          break;
        }
      }
    }
    if (!worth_masking(value)) {
      keep_word();
      continue;
    }
    out.append(t.substr(w, v - w));
    out.append(kMaskedValue);
    i = e;
  }
  return n;
}

}  // namespace

bool is_secret_key_name(std::string_view name) {
  // Segments split at "_", "-", "." and camelCase humps, compared without case.
  const size_t n = name.size();
  constexpr size_t kNone = std::string_view::npos;
  size_t start = kNone;
  std::string_view before;
  for (size_t i = 0; i <= n; ++i) {
    const bool end = i == n;
    const char c = end ? 0 : name[i];
    const bool sep = c == '_' || c == '-' || c == '.';
    const bool hump = !end && c >= 'A' && c <= 'Z' && i > 0 && lower_or_digit(name[i - 1]);
    if ((end || sep || hump) && start != kNone) {
      std::string_view seg = name.substr(start, i - start);
      if (secret_segment(seg, before)) return true;
      before = seg;
      start = kNone;
    }
    if (!end && !sep && start == kNone) start = i;
  }
  return false;
}

std::string mask_secrets(std::string_view t) {
  if (t.find('\0') != std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  mask_into(t, true, out);
  return out;
}

void SecretMaskStream::feed(std::string_view piece, std::string& out) {
  size_t used;
  if (carry_.empty()) {
    used = mask_into(piece, false, out);
    carry_.assign(piece.substr(used));
  } else {
    carry_.append(piece);
    used = mask_into(carry_, false, out);
    carry_.erase(0, used);
  }
  // A single key and value longer than this is not waited on to its end.
  if (carry_.size() > kMaxCarry) {
    mask_into(carry_, true, out);
    carry_.clear();
  }
}

void SecretMaskStream::finish(std::string& out) {
  mask_into(carry_, true, out);
  carry_.clear();
}

}  // namespace brivok
