#pragma once
// What is behind hover help: the help document (the application resource
// "HoverHelpDoc.xml") read into a table of records, and, while the Hover
// Help panel is open, a walk over the views the shell shows on every
// mouse-moved event of the application, which finds the first help region
// under the pointer and writes its record's title and description into the
// panel's view.
//
// The document: per help key one HELPELEMENT with an elementKey attribute,
// holding one HELPINFO per language with the attributes language, title
// and description. Element names are compared exactly.

#include <memory>
#include <string>
#include <vector>

#include "ShellServices.h"
#include "ui/WindowSystem.h"

class HoverHelpView;

class HoverHelpContentManager : public NSObject, public NSXMLParserDelegate {
 public:
  // One HELPINFO of the document.
  struct HelpInfo {
    // The key of its HELPELEMENT, compared with the regions' keys.
    std::string UITag;
    std::string language;
    std::string title;
    std::string description;
  };

  HoverHelpContentManager() = default;

  // The view the texts go to; not kept alive (the view owns the manager).
  ws::WeakRef<HoverHelpView> masterHelpView;
  // The parser of the document last loaded.
  std::shared_ptr<NSXMLParser> parser = std::make_shared<NSXMLParser>();
  // The mouse-moved monitor while the walk runs.
  std::shared_ptr<NSObject> eventMonitor;
  const std::string defaultTitleText = "Hover Help Window";
  const std::string defaultDescriptionText =
      "Hover your cursor over Marivane Control software features to see a helpful summary in this window.";
  bool readingHelpElement = false;
  bool readingHelpInfo = false;
  HelpInfo curHelpInfo;
  // Every record, in document order.
  std::vector<HelpInfo> helpInfoArray;

  void setViewOwned(HoverHelpView* view) { masterHelpView.reset(view); }
  // Reads the main bundle's help document and appends its records. A
  // document that cannot be found or read adds none and logs one line; a
  // parse error keeps the records read before it.
  virtual void getHelpInfoFromXML();
  // The same from a given file.
  void getHelpInfoFromXML(const NSURL& document);

  // Writes the title and description of the key's first record, the
  // default texts for a key no record has (two empty texts while the table
  // is empty).
  void updateHoverHelpText(const std::string& key);

  // Starts the walk on every mouse-moved event (one monitor at most).
  virtual void beginMonitoringHoverLocation();
  void endMonitoringHoverLocation();
  // One walk: the pointer's location against the shell's scene.
  virtual void checkMouseHoverLocation();
  // The walk over a given scene, for a pointer at a screen location.
  void checkMouseHoverLocation(const HoverHelpScene& scene, NSPoint mouse);

  // The key of the first region of the view, not hidden, under a screen
  // point; "" when none is, or when the view is in no window.
  static std::string helpKeyInView(const CustomNSView* view, NSPoint mouse);

  void parserDidStartElement(NSXMLParser& parser, const std::string& elementName, const std::string& namespaceURI,
                             const std::string& qualifiedName,
                             const std::map<std::string, std::string>& attributes) override;
  void parserDidEndElement(NSXMLParser& parser, const std::string& elementName, const std::string& namespaceURI,
                           const std::string& qualifiedName) override;

 private:
  void writeTexts(const std::string& title, const std::string& text);
};
