/*
 * Compares two files by a chosen key and converts sort keys to and from their words. CompareFiles
 * works only on the facts it is handed and never touches the disk. It computes the key's result,
 * falls back to the names on a tie, and applies the direction last. NaturalCompare is the name
 * comparison used when the caller supplies none.
 */
#include "app/document/file_order.h"

#include <algorithm>
#include <cctype>

namespace {

struct TKeyWord {
  TSortKey Key;
  const char* Word;
};
// Serves both directions of the conversion, so a key added to TSortKey needs a row here; without
// one SortKeyWord answers "Name".
constexpr TKeyWord KeyWords[] = {{TSortKey::Name, "Name"},
                                 {TSortKey::DateTaken, "DateTaken"},
                                 {TSortKey::Modified, "Modified"},
                                 {TSortKey::Size, "Size"},
                                 {TSortKey::Type, "Type"}};

// Compares instead of subtracting, as a 64-bit difference could overflow or lose its sign when cut
// to int.
int Sign(int64_t A, int64_t B) { return A < B ? -1 : A > B ? 1 : 0; }

bool SameWord(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const char* SortKeyWord(TSortKey Key) {
  for (const TKeyWord& k : KeyWords)
    if (k.Key == Key) return k.Word;
  return "Name";
}

std::optional<TSortKey> ParseSortKey(std::string_view Word) {
  for (const TKeyWord& k : KeyWords)
    if (SameWord(Word, k.Word)) return k.Key;
  return std::nullopt;
}

// Only the last extension counts: "a.tar.gz" gives "gz", and a name ending in a dot gives "".
std::string TypeOfName(const std::string& Name) {
  const size_t dot = Name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = Name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

int CompareFiles(const TFileFacts& A, const TFileFacts& B, const TSortOrder& Order, const TNameCompare& CompareNames) {
  // Names that compare equal, such as "IMG1.jpg" and "img1.jpg" in NaturalCompare, are told apart
  // by their bytes, so 0 means identical names and the order does not depend on the input's.
  auto names = [&] {
    const int n = CompareNames ? CompareNames(A, B) : NaturalCompare(A.Name, B.Name);
    return n != 0 ? n : A.Name.compare(B.Name) < 0 ? -1 : A.Name == B.Name ? 0 : 1;
  };
  int key = 0;
  switch (Order.Key) {
    case TSortKey::Name:
      key = names();
      break;
    // Taken is in seconds and MtimeNs in nanoseconds, hence the division: 1500000000 ns counts as
    // second 1.
    case TSortKey::DateTaken: {
      // A photo without a date counts by its modification time, so it still
      // lands among those of its day.
      const int64_t a = A.Taken ? *A.Taken : A.MtimeNs / 1000000000;
      const int64_t b = B.Taken ? *B.Taken : B.MtimeNs / 1000000000;
      key = Sign(a, b);
      break;
    }
    case TSortKey::Modified:
      key = Sign(A.MtimeNs, B.MtimeNs);
      break;
    case TSortKey::Size:
      key = Sign(A.Size, B.Size);
      break;
    case TSortKey::Type: {
      const std::string a = TypeOfName(A.Name), b = TypeOfName(B.Name);
      key = a < b ? -1 : a > b ? 1 : 0;
      break;
    }
  }
  if (key == 0 && Order.Key != TSortKey::Name) key = names();
  // Applied after the tie-break so that ties turn round too: equal sizes "a", "b" come out as "b",
  // "a" when descending.
  return Order.Descending ? -key : key;
}

// Digit runs are compared as text and never converted, so a number of any length works. For "img2"
// and "img10" the runs are one and two digits long, and the shorter comes first.
int NaturalCompare(const std::string& A, const std::string& B) {
  size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    const auto a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[j]);
    if (std::isdigit(a) && std::isdigit(b)) {
      size_t ie = i, je = j;
      while (ie < A.size() && std::isdigit(static_cast<unsigned char>(A[ie]))) ++ie;
      while (je < B.size() && std::isdigit(static_cast<unsigned char>(B[je]))) ++je;
      // Leading zeros aside, the longer run is the larger number.
      size_t is = i, js = j;
      while (is + 1 < ie && A[is] == '0') ++is;
      while (js + 1 < je && B[js] == '0') ++js;
      // With zeros skipped, "007" against "12" is length 1 against 2. One digit is always kept, so
      // "000" still counts as 0.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      const int c = A.compare(is, ie - is, B, js, je - js);
      if (c != 0) return c < 0 ? -1 : 1;
      // Equal values with different zeros, such as "01" and "1", go on as equal; CompareFiles
      // settles them by bytes.
      i = ie;
      j = je;
      continue;
    }
    const int la = std::tolower(a), lb = std::tolower(b);
    if (la != lb) return la < lb ? -1 : 1;
    ++i;
    ++j;
  }
  // When one name is the beginning of the other, the shorter comes first.
  return i < A.size() ? 1 : j < B.size() ? -1 : 0;
}
