#pragma once
// An XML parser that reports elements to its delegate as it reads them.
// Namespaces are not processed: element names are the qualified names and
// the namespace URI is empty. No DTD or external entity is ever loaded: a
// reference to an external entity is a parse error. A parse error stops
// the parse; what the delegate received until then stays received.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/NSURL.h"

class NSXMLParser;

class NSXMLParserDelegate {
 public:
  virtual ~NSXMLParserDelegate() = default;
  virtual void parserDidStartDocument(NSXMLParser& parser) {}
  virtual void parserDidEndDocument(NSXMLParser& parser) {}
  virtual void parserDidStartElement(NSXMLParser& parser, const std::string& elementName,
                                     const std::string& namespaceURI, const std::string& qualifiedName,
                                     const std::map<std::string, std::string>& attributes) {}
  virtual void parserDidEndElement(NSXMLParser& parser, const std::string& elementName,
                                   const std::string& namespaceURI, const std::string& qualifiedName) {}
  virtual void parserParseErrorOccurred(NSXMLParser& parser, const std::string& error) {}
};

class NSXMLParser {
 public:
  struct Error {
    long code = 0;  // the XML library's error number; 0 for an unreadable file
    long line = 0;
    long column = 0;
    std::string description;
  };

  // A parser without input: parse() fails.
  NSXMLParser();
  // The whole document in memory.
  explicit NSXMLParser(std::string data);
  // Reads the file when parsing starts; an unreadable file fails the parse.
  explicit NSXMLParser(const NSURL& contentsOfURL);
  ~NSXMLParser();
  NSXMLParser(const NSXMLParser&) = delete;
  NSXMLParser& operator=(const NSXMLParser&) = delete;

  // Held weakly.
  void setDelegate(const std::shared_ptr<NSXMLParserDelegate>& delegate) { delegate_ = delegate; }
  std::shared_ptr<NSXMLParserDelegate> delegate() const { return delegate_.lock(); }

  // Runs the whole parse on the calling thread; true when the document was
  // read to its end without error. A parser parses once.
  bool parse();
  const std::optional<Error>& parserError() const { return error_; }
  long lineNumber() const { return line_; }
  long columnNumber() const { return column_; }

 private:
  struct Callbacks;
  std::optional<std::string> data_;
  std::optional<NSURL> url_;
  std::weak_ptr<NSXMLParserDelegate> delegate_;
  std::optional<Error> error_;
  long line_ = 0;
  long column_ = 0;
  bool parsed_ = false;
};
