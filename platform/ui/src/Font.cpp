// Fonts: the faces the applications name, mapped onto this desktop's.
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

#include "QtBridge.h"

namespace ws {
namespace {

// Turns a font name and size into an NSFont backed by a QFont. fontWithName has Resolve find a
// family and weight, first in a small table of known names and style words, then among the
// installed families, and MakeQFont builds the QFont from the result. The system font constructors
// take the same path under Helvetica Neue names, while fontWithSize copies the existing QFont and
// changes its pixel size. The metric getters measure that QFont anew on each call.
struct Face {
  QString family;
  int weight = 400;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A family name without the foundry Qt may add ("Nimbus Sans [urw]").
QString WithoutFoundry(QString family) {
  int bracket = family.indexOf(" [");
  return bracket > 0 ? family.left(bracket) : family;
}

bool Installed(const QString& family) {
  // The family list is read once, on the first call, so fonts added to the database later are not
  // seen. Reading it needs a running Qt application, which is why fontWithName calls
  // EnsureQtApplication before Resolve.
  static const QStringList families = [] {
    QStringList list;
    for (const QString& f : QFontDatabase::families()) list << WithoutFoundry(f);
    return list;
  }();
  return families.contains(family, Qt::CaseInsensitive);
}

const char* kSans = "Nimbus Sans";

// Expects the style in lower case. A word that is not listed counts as regular, so "Foo-Italic"
// with an installed Foo gives weight 400.
int WeightOfStyle(const std::string& style) {
  if (style == "bold") return 700;
  if (style == "medium") return 500;
  if (style == "light") return 300;
  if (style == "thin" || style == "ultralight") return 200;
  if (style == "semibold" || style == "demibold") return 600;
  if (style == "heavy" || style == "black") return 900;
  return 400;  // regular, roman, book, ""
}

// The face a name asks for, or none.
std::optional<Face> Resolve(const std::string& name) {
  std::string n = Lower(name);
  // "Family Style", "Family-Style" or "FamilyStyle" of the faces we map.
  struct Known {
    const char* prefix;
    const char* family;
  };
  static const Known known[] = {
      {"helvetica neue", kSans}, {"helveticaneue", kSans}, {"helvetica", kSans},
      {".applesystemuifont", kSans}, {"system font", kSans}, {"stixgeneral", "STIXGeneral"},
  };
  for (const auto& k : known) {
    std::string prefix = k.prefix;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    // "HelveticaNeue-Bold" matches the prefix "helveticaneue", leaves "-bold", loses the dash and
    // ends as weight 700.
    std::string rest = n.substr(prefix.size());
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '-')) rest.erase(0, 1);
    // "Helvetica Neue" must not be read as "Helvetica" with style "neue".
    if (prefix == "helvetica" && (rest.rfind("neue", 0) == 0)) continue;
    static const std::set<std::string> styles = {"",      "regular", "roman", "book",     "bold",  "medium",
                                                 "light", "thin",    "ultralight", "semibold", "demibold",
                                                 "heavy", "black"};
    // An unknown style does not end the search: the name may still be an installed family or a
    // family with a dashed style, which the code after the loop tries.
    if (!styles.count(rest)) continue;
    Face face{QString::fromUtf8(k.family), WeightOfStyle(rest)};
    // STIXGeneral may be missing on this desktop; the sans family then stands in and the weight is
    // kept.
    if (!Installed(face.family)) face.family = QString::fromUtf8(kSans);
    return face;
  }
  QString family = QString::fromStdString(name);
  if (Installed(family)) return Face{family, 400};
  // The last dash is the split point, so a family with a dash of its own still works:
  // "Foo-Bar-Bold" looks for "Foo-Bar" at weight 700.
  auto dash = name.rfind('-');
  if (dash != std::string::npos) {
    QString base = QString::fromStdString(name.substr(0, dash));
    if (Installed(base)) return Face{base, WeightOfStyle(Lower(name.substr(dash + 1)))};
  }
  return std::nullopt;
}

QFont MakeQFont(const Face& face, CGFloat size) {
  QFont f(face.family);
  // Zero, negative and non-finite sizes become 12. Qt needs a pixel size above zero, so 0.3, which
  // rounds to 0, is raised to 1, while 12.5 rounds to 13.
  double s = std::isfinite(size) && size > 0 ? size : 12.0;
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(s))));
  f.setWeight(static_cast<QFont::Weight>(face.weight));
  f.setStyleStrategy(QFont::PreferAntialias);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

}  // namespace

const QFont& DefaultQFont() {
  static const QFont font = MakeQFont(Face{QString::fromUtf8(kSans), 400}, 12);
  return font;
}

QFont QFontFor(const NSFont* font) { return font ? font->data().font : DefaultQFont(); }

std::string ResolvedFamily(const QFont& font) { return WithoutFoundry(QFontInfo(font).family()).toStdString(); }

}  // namespace ws

NSFont::NSFont(const std::string& name, CGFloat size, std::shared_ptr<ws::FontData> data)
    : name_(name), size_(size), data_(std::move(data)) {}

NSFont::~NSFont() = default;

std::shared_ptr<NSFont> NSFont::fontWithName(const std::string& name, CGFloat size) {
  ws::EnsureQtApplication();
  auto face = ws::Resolve(name);
  // A name that resolves to nothing gives null rather than a substitute font, so callers have to
  // check.
  if (!face) return nullptr;
  auto data = std::make_shared<ws::FontData>();
  data->font = ws::MakeQFont(*face, size);
  return std::make_shared<NSFont>(name, size, std::move(data));
}

std::shared_ptr<NSFont> NSFont::systemFontOfSize(CGFloat size) {
  return fontWithName("Helvetica Neue", size > 0 ? size : systemFontSize());
}

std::shared_ptr<NSFont> NSFont::boldSystemFontOfSize(CGFloat size) {
  return fontWithName("Helvetica Neue Bold", size > 0 ? size : systemFontSize());
}

std::shared_ptr<NSFont> NSFont::monospacedDigitSystemFontOfSize(CGFloat size, CGFloat weight) {
  // Two faces cover the whole weight scale, split at 0.3. Unlike the two constructors above, this
  // one passes a zero size on, and MakeQFont draws it at 12.
  return fontWithName(weight >= 0.3 ? "Helvetica Neue Bold" : "Helvetica Neue", size);
}

std::string NSFont::familyName() const { return ws::WithoutFoundry(QFontInfo(data_->font).family()).toStdString(); }
int NSFont::weight() const { return data_->font.weight(); }
CGFloat NSFont::ascender() const { return QFontMetricsF(data_->font).ascent(); }
// Qt reports the descent as a positive distance below the baseline; the sign is turned so that
// depths below the baseline are negative here.
CGFloat NSFont::descender() const { return -QFontMetricsF(data_->font).descent(); }
CGFloat NSFont::leading() const { return QFontMetricsF(data_->font).leading(); }
CGFloat NSFont::capHeight() const { return QFontMetricsF(data_->font).capHeight(); }
CGFloat NSFont::xHeight() const { return QFontMetricsF(data_->font).xHeight(); }
CGFloat NSFont::lineHeight() const { return QFontMetricsF(data_->font).lineSpacing(); }

std::shared_ptr<NSFont> NSFont::fontWithSize(CGFloat size) const {
  auto data = std::make_shared<ws::FontData>();
  data->font = data_->font;
  double s = std::isfinite(size) && size > 0 ? size : 12.0;
  // This repeats the size rule of MakeQFont and has to stay in step with it. The new font reports
  // the size asked for, although the QFont holds the rounded one.
  data->font.setPixelSize(std::max(1, static_cast<int>(std::lround(s))));
  return std::make_shared<NSFont>(name_, size, std::move(data));
}
