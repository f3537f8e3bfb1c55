// Images: named application images from the main bundle, file images,
// and drawing through the current graphics context.
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "QtBridge.h"
#include "cf/CoreFoundation.h"

namespace ws {
namespace {

// Loads images from the application's resources or from a file path and draws them into the
// current graphics context. A named lookup goes through one process-wide map, and on a miss finds
// the resources directory, checks the name and decodes the file. A path lookup decodes directly
// and bypasses the map. The drawing overloads funnel into a single call on the context's target.
std::map<std::string, std::shared_ptr<NSImage>>& NamedCache() {
  static std::map<std::string, std::shared_ptr<NSImage>> cache;
  return cache;
}

// Gives an empty string when there is no main bundle or no resources URL, which imageNamed takes
// as "no bundle". The URL and path come from Copy calls, so CFPtr holds them; the bundle comes
// from a Get call and is not owned here.
std::string ResourcesDirectory() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (!bundle) return {};
  cf::CFPtr<CFURLRef> url(CFBundleCopyResourcesDirectoryURL(bundle));
  if (!url) return {};
  cf::CFPtr<CFStringRef> path(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
  return cf::ToStdString(path.get());
}

// Gives null if decoding fails. Orientation metadata is not applied, and a pixel ratio of 1 keeps
// one image pixel equal to one unit of size.
std::shared_ptr<ImageData> Load(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(false);
  QImage image = reader.read();
  if (image.isNull()) return nullptr;
  auto data = std::make_shared<ImageData>();
  data->image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  data->image.setDevicePixelRatio(1.0);
  return data;
}

bool IsPlainName(const std::string& name) {
  // A resource name, never a path that leaves the resources.
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace
}  // namespace ws

NSImage::NSImage(NSSize size) : data_(std::make_shared<ws::ImageData>()), size_(size) {
  // NaN, infinite and negative sides become 0. Fractions round up, so a width of 10.2 gets 11
  // pixels while size_ keeps 10.2.
  int w = std::max(0, static_cast<int>(std::ceil(std::isfinite(size.width) ? size.width : 0)));
  int h = std::max(0, static_cast<int>(std::ceil(std::isfinite(size.height) ? size.height : 0)));
  data_->image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
  // QImage leaves new pixels uninitialised, so they must be cleared before use.
  data_->image.fill(Qt::transparent);
}

// The size is read from data_ because the parameter has already been moved from. This needs data_
// declared before size_ in the class, and a non-null data.
NSImage::NSImage(std::shared_ptr<ws::ImageData> data, std::string name)
    : data_(std::move(data)), size_(data_->image.width(), data_->image.height()), name_(std::move(name)) {}

NSImage::~NSImage() = default;

bool NSImage::isValid() const { return !data_->image.isNull() && size_.width > 0 && size_.height > 0; }

std::shared_ptr<NSImage> NSImage::imageNamed(const std::string& name) {
  auto& cache = ws::NamedCache();
  auto it = cache.find(name);
  // A hit may be null: failed lookups are stored too, and are not retried until
  // clearNamedImageCache runs.
  if (it != cache.end()) return it->second;
  std::shared_ptr<NSImage> image;
  std::string directory = ws::ResourcesDirectory();
  if (directory.empty()) {
    std::fprintf(stderr, "ui: no application image \"%s\": the application has no bundle resources\n",
                 name.c_str());
  } else if (!ws::IsPlainName(name)) {
    std::fprintf(stderr, "ui: \"%s\" is not an image name\n", name.c_str());
  } else {
    std::shared_ptr<ws::ImageData> data = ws::Load(directory + "/" + name);
    if (!data) data = ws::Load(directory + "/" + name + ".png");
    if (data)
      image = std::make_shared<NSImage>(std::move(data), name);
    else
      std::fprintf(stderr, "ui: no readable image \"%s\" in %s\n", name.c_str(), directory.c_str());
  }
  cache[name] = image;  // a missing image is reported once
  return image;
}

std::shared_ptr<NSImage> NSImage::imageWithContentsOfFile(const std::string& path) {
  auto data = ws::Load(path);
  if (!data) return nullptr;
  return std::make_shared<NSImage>(std::move(data), "");
}

void NSImage::clearNamedImageCache() { ws::NamedCache().clear(); }

void NSImage::drawInRect(const NSRect& rect) const {
  drawInRect(rect, NSZeroRect, NSCompositingOperationSourceOver, 1.0, true);
}

void NSImage::drawInRect(const NSRect& rect, const NSRect& fromRect, NSCompositingOperation operation,
                         CGFloat fraction, bool) const {
  NSGraphicsContext* context = NSGraphicsContext::currentContext();
  if (!context || !context->target()) return;
  NSRect source = fromRect.isEmpty() ? NSRect(NSZeroPoint, size_) : fromRect;
  context->target()->drawImage(*this, rect, source, operation, fraction, context->imageInterpolation());
}

void NSImage::drawAtPoint(NSPoint point, const NSRect& fromRect, NSCompositingOperation operation,
                          CGFloat fraction) const {
  // Resolved here because the destination takes its size from the source; an empty fromRect would
  // otherwise give an empty destination.
  NSRect source = fromRect.isEmpty() ? NSRect(NSZeroPoint, size_) : fromRect;
  drawInRect(NSRect(point, source.size), source, operation, fraction, true);
}
