#include "cmd/pagecast-plan/editable_inputs.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "drawio/export.h"
#include "render/editable_image.h"

namespace pagecast::plan {

namespace {

// An image is read whole; beyond this it is refused, as pagecast-render
// refuses a larger diagram file.
constexpr size_t kMaxImage = size_t{1} << 30;

// The embedded diagram, read as a file is.
class TextReader final : public drawio::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  drawio::ReadResult Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return {n, {}};
  }
  drawio::Error Close() override { return {}; }

 private:
  std::string text_;
  size_t at_ = 0;
};

drawio::Result<std::string> ReadAll(drawio::Reader& reader,
                                    const std::string& path) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    auto [n, err] = reader.Read(buf);
    if (err) {
      return {{}, std::move(err)};
    }
    if (n == 0) {
      return {std::move(bytes), {}};
    }
    if (bytes.size() + n > kMaxImage) {
      return {{},
              drawio::TextError(path + ": larger than " +
                                std::to_string(kMaxImage >> 20) + " MiB")};
    }
    bytes.append(buf, n);
  }
}

}  // namespace

drawio::OpenFileFunc EditableImageOpener(drawio::OpenFileFunc open) {
  return [open = std::move(open)](const std::string& path)
             -> drawio::Result<std::unique_ptr<drawio::Reader>> {
    auto opened = open(path);
    if (opened.err || !opened.value ||
        render::EditableKindOf(path) == render::EditableKind::kNone) {
      return opened;
    }
    auto bytes = ReadAll(*opened.value, path);
    // Closing a file that was only read cannot lose anything.
    (void)opened.value->Close();
    if (bytes.err) {
      return {nullptr, std::move(bytes.err)};
    }
    auto diagram = render::DiagramOfInput(path, std::move(bytes.value));
    if (diagram.err) {
      return {nullptr, std::move(diagram.err)};
    }
    return {std::make_unique<TextReader>(std::move(diagram.value)), {}};
  };
}

std::vector<bool> OwnInputOutputs(const drawio::Plan& plan,
                                  std::vector<Unplanned>& refused) {
  std::vector<bool> own(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    const drawio::PlannedPage page = plan.PageAt(i);
    if (render::EditableKindOf(page.InputFile) == render::EditableKind::kNone) {
      continue;
    }
    if (drawio::Error err =
            render::OwnInputRefused(page.InputFile, page.OutputPath)) {
      own[i] = true;
      refused.push_back(
          {page.InputFile, drawio::Error::Of(drawio::PageErr{
                               page.Index, page.Name, err.Text()})});
    }
  }
  return own;
}

}  // namespace pagecast::plan
