// The README and the pages in docs/ link to each other's sections by hand;
// a heading renamed or a section moved must not leave a link that goes nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = TELEOPD_SOURCE_DIR;

std::string read(const fs::path &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README and every page of docs/.
std::vector<fs::path> pages() {
  std::vector<fs::path> found{kSource / "README.md"};
  for (const auto &entry : fs::directory_iterator(kSource / "docs"))
    if (entry.path().extension() == ".md") found.push_back(entry.path());
  return found;
}

// The text outside fenced code blocks, whose lines are no headings nor links.
std::string prose(const std::string &page) {
  std::istringstream lines(page);
  std::string line, text;
  bool fenced = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("```"))
      fenced = !fenced;
    else if (!fenced)
      text += line + "\n";
  }
  return text;
}

// A heading's anchor as the repository's web view makes it: lower case, blanks
// to hyphens, everything but letters, digits, hyphens and underscores dropped.
std::string anchor(const std::string &heading) {
  std::string text;
  for (const char c : heading) {
    if (c == ' ')
      text += '-';
    else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
      text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// What the last group of the pattern caught, each time, in a page's prose.
std::vector<std::string> caught(const fs::path &page, const std::regex &pattern) {
  const std::string text = prose(read(page));
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    found.push_back((*it)[it->size() - 1]);
  return found;
}

std::set<std::string> anchors_of(const fs::path &page) {
  std::set<std::string> anchors;
  for (const std::string &heading : caught(page, std::regex(R"((^|\n)#+ ([^\n]+))")))
    anchors.insert(anchor(heading));
  return anchors;
}

// Each relative link of a page: ](path#anchor), ](#anchor) or ](path).
std::vector<std::string> links_of(const fs::path &page) {
  std::vector<std::string> links;
  for (const std::string &link : caught(page, std::regex(R"(\]\(([^)\s]+)\))")))
    if (!std::regex_search(link, std::regex(R"(^\w+://)"))) links.push_back(link);
  return links;
}

TEST(DocLinks, EveryLinkReachesAFileAndItsHeading) {
  std::map<fs::path, std::set<std::string>> anchors;
  int checked = 0;
  for (const fs::path &page : pages()) {
    for (const std::string &link : links_of(page)) {
      const auto hash = link.find('#');
      const std::string file = link.substr(0, hash);
      const fs::path target = file.empty() ? page : (page.parent_path() / file).lexically_normal();
      const std::string where = fs::relative(page, kSource).string() + " links to " + link;
      ++checked;
      if (!fs::exists(target)) {
        ADD_FAILURE() << where << ": no such file";
        continue;
      }
      if (hash == std::string::npos || target.extension() != ".md") continue;
      if (!anchors.contains(target)) anchors[target] = anchors_of(target);
      EXPECT_TRUE(anchors[target].contains(link.substr(hash + 1))) << where << ": no such heading";
    }
  }
  EXPECT_GT(checked, 20);
}

// The README is the map of docs/: a page it does not name is a page nobody finds.
TEST(DocLinks, TheReadmeNamesEveryPage) {
  const std::vector<std::string> links = links_of(kSource / "README.md");
  std::set<std::string> named;
  for (const std::string &link : links) named.insert(link.substr(0, link.find('#')));
  for (const fs::path &page : pages()) {
    if (page.parent_path().filename() != "docs") continue;
    EXPECT_TRUE(named.contains("docs/" + page.filename().string())) << "README.md does not link to " << page;
  }
}

}  // namespace
