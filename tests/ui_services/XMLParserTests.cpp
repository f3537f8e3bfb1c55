// The XML parser tells its delegate about the document as it reads it and
// never reaches outside the document.
#include "ServicesTestSupport.h"
#include "ui/NSXMLParser.h"

namespace {

// Checks which events the parser sends its delegate, in what order, and how a parse fails. The
// recorder turns each callback into one string, so a whole parse is compared with a list of
// expected lines. A failed parse ends that list with "error" in place of "end". Each parser parses
// once, so every case builds a new one and sets its delegate before calling parse().
class Recorder : public NSXMLParserDelegate {
 public:
  std::vector<std::string> events;
  void parserDidStartDocument(NSXMLParser&) override { events.push_back("begin"); }
  void parserDidEndDocument(NSXMLParser&) override { events.push_back("end"); }
  void parserDidStartElement(NSXMLParser&, const std::string& name, const std::string& uri, const std::string& qname,
                             const std::map<std::string, std::string>& attributes) override {
    std::string line = "<" + name;
    // The map sorts attributes by name, so the expected lines show description before language and
    // title although the document has them in another order.
    for (const auto& [key, value] : attributes) line += " " + key + "=" + value;
    // Adds the URI and qualified name only when they say more than the plain name, so a parser
    // that began to process namespaces would change the expected lines.
    if (qname != name || !uri.empty()) line += " (" + uri + "|" + qname + ")";
    events.push_back(line + ">");
  }
  void parserDidEndElement(NSXMLParser&, const std::string& name, const std::string&, const std::string&) override {
    events.push_back("</" + name + ">");
  }
  void parserParseErrorOccurred(NSXMLParser&, const std::string&) override { events.push_back("error"); }
};

const std::string kHelpDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<HELPDOC>\n"
    "  <HELPELEMENT elementKey=\"inputGain\">\n"
    "    <HELPINFO language=\"en\" title=\"Gain\" description=\"Sets the input &amp; gain.\"/>\n"
    "    <HELPINFO language=\"de\" title=\"Verst\xC3\xA4rkung\" description=\"Eingang\"/>\n"
    "  </HELPELEMENT>\n"
    "  <HELPELEMENT elementKey=\"mute\"><HELPINFO language=\"en\" title=\"Mute\" description=\"Silences\"/>"
    "</HELPELEMENT>\n"
    "</HELPDOC>\n";

// An element closed with "/>" gives both a start and an end event, and &amp; arrives as a plain &.
// The whitespace between elements leaves no line, as the recorder takes no text callback.
const std::vector<std::string> kHelpEvents{
    "begin",
    "<HELPDOC>",
    "<HELPELEMENT elementKey=inputGain>",
    "<HELPINFO description=Sets the input & gain. language=en title=Gain>",
    "</HELPINFO>",
    "<HELPINFO description=Eingang language=de title=Verst\xC3\xA4rkung>",
    "</HELPINFO>",
    "</HELPELEMENT>",
    "<HELPELEMENT elementKey=mute>",
    "<HELPINFO description=Silences language=en title=Mute>",
    "</HELPINFO>",
    "</HELPELEMENT>",
    "</HELPDOC>",
    "end",
};

TEST(XMLParser, AHelpDocumentGivesItsElementsWithTheirAttributesInOrder) {
  auto recorder = std::make_shared<Recorder>();
  NSXMLParser parser(kHelpDocument);
  parser.setDelegate(recorder);
  EXPECT_TRUE(parser.parse());
  EXPECT_EQ(recorder->events, kHelpEvents);
  EXPECT_FALSE(parser.parserError());
  EXPECT_FALSE(parser.parse());  // a parser parses once
}

TEST(XMLParser, ATruncatedDocumentFailsAfterTheElementsBeforeTheCut) {
  // Twenty characters into the tag leaves "<HELPELEMENT element", a cut inside the attribute name,
  // so the second HELPELEMENT never gives a start event.
  std::string cut = kHelpDocument.substr(0, kHelpDocument.find("<HELPELEMENT elementKey=\"mute\">") + 20);
  auto recorder = std::make_shared<Recorder>();
  NSXMLParser parser(cut);
  parser.setDelegate(recorder);
  EXPECT_FALSE(parser.parse());
  // The first eight events run from "begin" to the first "</HELPELEMENT>", all that was complete
  // before the cut.
  std::vector<std::string> expected(kHelpEvents.begin(), kHelpEvents.begin() + 8);
  expected.push_back("error");
  EXPECT_EQ(recorder->events, expected);
  ASSERT_TRUE(parser.parserError());
  EXPECT_NE(parser.parserError()->code, 0);
  EXPECT_EQ(parser.parserError()->line, 7);
}

TEST(XMLParser, NothingOutsideTheDocumentIsRead) {
  std::string secret = uitest::MakeTempDir() + "/secret.txt";
  // The file really exists, so a refused entity cannot be put down to a missing file.
  uitest::WriteFile(secret, "SECRET");
  struct Case {
    std::string document;
    bool parses;
    std::vector<std::string> events;
  };
  // The first two cases differ in outcome: a reference to an external entity in the content ends
  // the parse with an error, while an external parameter entity in the DTD is passed over and the
  // document still parses. Empty input reports "begin" before its error, and a wrong end tag gives
  // no end event for either open element.
  const std::vector<Case> cases{
      // An external entity is refused: the parse stops there.
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r a=\"1\">&x;</r>",
       false,
       {"begin", "<r a=1>", "error"}},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]><r/>", true, {"begin", "<r>", "</r>", "end"}},
      // An external DTD is never fetched.
      {"<!DOCTYPE r SYSTEM \"file://" + secret + "\"><r b=\"2\"/>", true, {"begin", "<r b=2>", "</r>", "end"}},
      // Namespaces are not processed: names stay as written.
      {"<x:r xmlns:x=\"urn:a\"><x:e/></x:r>",
       true,
       {"begin", "<x:r xmlns:x=urn:a>", "<x:e>", "</x:e>", "</x:r>", "end"}},
      {"", false, {"begin", "error"}},
      {"<a><b></a>", false, {"begin", "<a>", "<b>", "error"}},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    NSXMLParser parser(c.document);
    parser.setDelegate(recorder);
    EXPECT_EQ(parser.parse(), c.parses) << c.document;
    EXPECT_EQ(recorder->events, c.events) << c.document;
  }
  uitest::fs::remove_all(uitest::fs::path(secret).parent_path());
}

TEST(XMLParser, ADocumentIsReadFromItsFileURL) {
  std::string dir = uitest::MakeTempDir();
  uitest::WriteFile(dir + "/HoverHelpDoc.xml", kHelpDocument);
  auto recorder = std::make_shared<Recorder>();
  NSXMLParser parser(NSURL::fileURLWithPath(dir + "/HoverHelpDoc.xml"));
  parser.setDelegate(recorder);
  EXPECT_TRUE(parser.parse());
  EXPECT_EQ(recorder->events, kHelpEvents);

  NSXMLParser missing(NSURL::fileURLWithPath(dir + "/missing.xml"));
  missing.setDelegate(recorder);
  // The recorder is shared with the parse above, so its events are cleared before the missing file
  // is tried.
  recorder->events.clear();
  EXPECT_FALSE(missing.parse());
  // A file that cannot be opened gives no "begin", unlike the empty document in the test above.
  EXPECT_EQ(recorder->events, std::vector<std::string>{"error"});
  ASSERT_TRUE(missing.parserError());
  EXPECT_NE(missing.parserError()->description.find("missing.xml"), std::string::npos);

  // A parser made without a document or URL has nothing to read, so parse() answers false.
  NSXMLParser empty;
  EXPECT_FALSE(empty.parse());
  {
    NSXMLParser orphan(kHelpDocument);
    orphan.setDelegate(std::make_shared<Recorder>());  // gone at once: held weakly
    // The recorder is already destroyed here; the parse must still succeed with no one to tell.
    EXPECT_TRUE(orphan.parse());
  }
  uitest::fs::remove_all(dir);
}

}  // namespace
