#include "ui/batchview.h"

#include "platform/cp437.h"

namespace kovra {

std::string ErrorStreamLine(std::string_view cp437) {
  return "kovra: " + Cp437ToUtf8(cp437);
}

void BatchView::Title(std::string_view title) {
  console_.PrintLine("");
  console_.SetColour(kMagenta, kBlack);
  console_.PrintLine(title);
  console_.SetColour(kGreen, kBlack);
}

void BatchView::Report(std::string_view text, int colour) {
  console_.SetColour(colour, kBlack);
  console_.PrintLine(text);
  console_.SetColour(kGreen, kBlack);
}

void BatchView::Warning(std::string_view text) {
  console_.ErrorLine(ErrorStreamLine(text));
}

void BatchView::Stopped(const std::vector<std::string>& lines) {
  console_.ClearScreen();
  console_.PrintLine("");
  for (const std::string& line : lines) console_.PrintLine(line);
}

void BatchView::Aborted(std::string_view message, std::string_view cause) {
  console_.SetColour(kRed, kBlack);
  console_.PrintLine(message);
  console_.SetColour(kGreen, kBlack);
  console_.ErrorLine(ErrorStreamLine(cause));
}

}  // namespace kovra
