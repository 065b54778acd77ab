#include "data/secret_mask.hpp"

#include <vector>

namespace brivok {

namespace {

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

// Lower-cased pieces of a name split at "_", "-", "." and camelCase humps.
std::vector<std::string> name_segments(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' || c == '-' || c == '.') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      continue;
    }
    bool upper = c >= 'A' && c <= 'Z';
    bool prev_lower = i > 0 && ((name[i - 1] >= 'a' && name[i - 1] <= 'z') || (name[i - 1] >= '0' && name[i - 1] <= '9'));
    if (upper && prev_lower && !cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
    cur += lower(c);
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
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

// After "Bearer"/"Basic" and blanks: the span of the credential, if any.
bool scheme_credential(std::string_view t, size_t word_end, size_t& from, size_t& to) {
  size_t k = word_end;
  if (k >= t.size() || !space(t[k])) return false;
  while (k < t.size() && space(t[k])) ++k;
  size_t e = unquoted_end(t, k);
  if (e == k) return false;
  from = k;
  to = e;
  return true;
}

}  // namespace

bool is_secret_key_name(std::string_view name) {
  auto segs = name_segments(name);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    if (s == "token" || s == "secret" || s == "password" || s == "passwd" || s == "authorization" ||
        s == "credential" || s == "credentials" || s == "apikey" || s == "accesstoken" || s == "secretkey" ||
        s == "passphrase")
      return true;
    if ((s == "key" || s == "keys") && i > 0) {
      const std::string& p = segs[i - 1];
      if (p == "api" || p == "access" || p == "private" || p == "secret" || p == "aes" || p == "app" ||
          p == "encrypt" || p == "encryption" || p == "signing" || p == "client")
        return true;
    }
  }
  return false;
}

std::string mask_secrets(std::string_view t) {
  if (t.find('\0') != std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  const size_t n = t.size();
  while (i < n) {
    if (!ident_char(t[i]) || (i > 0 && ident_char(t[i - 1]))) {
      out += t[i++];
      continue;
    }
    size_t j = i;
    while (j < n && ident_char(t[j])) ++j;
    std::string_view word = t.substr(i, j - i);
    out.append(word);

    // "sk-..." style keys anywhere.
    if (word.size() >= 19 && word.substr(0, 3) == "sk-") {
      out.resize(out.size() - word.size() + 3);
      out.append(kMaskedValue);
      i = j;
      continue;
    }
    // "Bearer <token>" anywhere.
    if (ieq(word, "bearer")) {
      size_t from, to;
      if (scheme_credential(t, j, from, to) && worth_masking(t.substr(from, to - from))) {
        out.append(t.substr(j, from - j));
        out.append(kMaskedValue);
        i = to;
        continue;
      }
    }
    i = j;
    if (!is_secret_key_name(word)) continue;

    // key, optional closing quote, blanks, "=" or ":", blanks, optional quote.
    size_t k = j;
    if (k < n && (t[k] == '"' || t[k] == '\'')) ++k;
    while (k < n && space(t[k])) ++k;
    if (k >= n || (t[k] != '=' && t[k] != ':')) continue;
    ++k;
    while (k < n && space(t[k])) ++k;
    char quote = 0;
    if (k < n && (t[k] == '"' || t[k] == '\'')) quote = t[k++];
    size_t v = k;
    size_t e = quote ? quoted_end(t, v, quote) : unquoted_end(t, v);
    std::string_view value = t.substr(v, e - v);
    if (!quote && (ieq(value, "bearer") || ieq(value, "basic") || ieq(value, "token"))) {
      size_t from, to;
      if (scheme_credential(t, e, from, to)) {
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
    if (!worth_masking(value)) continue;
    out.append(t.substr(j, v - j));
    out.append(kMaskedValue);
    i = e;
  }
  return out;
}

}  // namespace brivok
