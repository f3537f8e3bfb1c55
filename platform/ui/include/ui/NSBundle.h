#pragma once
// Bundles as the applications see them: the main bundle (the application's
// own, see CFBundleGetMainBundle) and the paths of its resources.
#include <memory>
#include <string>

#include "cf/CFBase.h"

class NSBundle {
 public:
  // The running application's bundle; null when it has none.
  static std::shared_ptr<NSBundle> mainBundle();
  // A bundle over an open CFBundle (retained while this object lives).
  explicit NSBundle(CFBundleRef bundle);
  ~NSBundle();
  NSBundle(const NSBundle&) = delete;
  NSBundle& operator=(const NSBundle&) = delete;

  std::string bundlePath() const;
  std::string resourcePath() const;
  std::string bundleIdentifier() const;
  // The path of the resource "name.type" (type may be empty, or name may
  // carry its extension); empty when the bundle holds no such resource.
  std::string pathForResource(const std::string& name, const std::string& type) const;

 private:
  CFBundleRef bundle_;
};
