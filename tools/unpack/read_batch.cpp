/*
 * Runs one command over a collection of images and turns the separate results into one output and
 * one exit status. RunReadBatch walks the images in order and slips the collection's problems in
 * between them. Everything goes through RunOne, which prints the heading or key, gets a result,
 * prints what the form needs and adds it to the Tally. The totals line and the return value come
 * from that Tally.
 */
#include "unpack/read_batch.h"

#include <optional>

#include "unpack/catalogue.h"
#include "common/json_out.h"
#include "common/console.h"
#include "host/host.h"

namespace xd {

namespace {

// The cast makes the argument match %llu also where uint64_t is unsigned long.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// What the run has seen so far.
struct Tally {
  uint64_t images = 0, sound = 0, withFindings = 0, unreadable = 0;
  bool failed = false;
};

// An image that could not be read, in the run's form.
void PrintUnreadable(BatchForm form, const std::string& image, const std::string& failure) {
  switch (form) {
    case BatchForm::Json:
      PrintErrorJson(Chomp(failure));
      break;
    case BatchForm::Csv:
      PrintInfoCsvError(image, Chomp(failure));
      break;
    case BatchForm::Summary:
      HostPrint("%s: unreadable (%s)\n", image.c_str(), Chomp(failure).c_str());
      break;
    default:
      HostPrint("%s", failure.c_str());
      break;
  }
}

// The line --check -q prints for an image it read.
void PrintSummaryLine(const std::string& image, const ImageResult& r) {
  if (r.findings == 0 && r.status == 0)
    HostPrint("%s: sound\n", image.c_str());
  else
    HostPrint("%s: %llu finding%s\n", image.c_str(), U(r.findings), r.findings == 1 ? "" : "s");
}

void Count(Tally& t, const ImageResult& r) {
  ++t.images;
  // Each result lands in exactly one of the three counts, so they add up to images. A nonzero
  // status without findings counts as withFindings.
  if (r.unreadable) ++t.unreadable;
  else if (r.findings == 0 && r.status == 0) ++t.sound;
  else ++t.withFindings;
  if (r.status != 0 || r.unreadable) t.failed = true;
}

// One image: its heading or key, the command, and what could not be read.
void RunOne(const ReadBatch& b, const std::string& image, const ImageResult* known, bool headed,
            Tally& t) {
  if (headed) HostPrint("%s==> %s <==\n", t.images > 0 ? "\n" : "", image.c_str());
  // Declared out here so that the key outlives both the command and PrintUnreadable.
  std::optional<JsonImageKey> key;
  if (b.form == BatchForm::Json) key.emplace(image);
  // A result known beforehand stands in for the command, which is then not called.
  const ImageResult r = known != nullptr ? *known : b.command(image);
  if (r.unreadable)
    PrintUnreadable(b.form, image, r.failure);
  else if (b.form == BatchForm::Summary)
    PrintSummaryLine(image, r);
  Count(t, r);
  // Each image's part out as it ends, so that an interruption keeps it.
  HostFlushConsole();
}

ImageResult Unreadable(const std::string& failure) {
  ImageResult r;
  r.status = 1;
  r.unreadable = true;
  r.failure = failure;
  return r;
}

}  // namespace

std::string CheckTotalsLine(uint64_t images, uint64_t sound, uint64_t withFindings,
                            uint64_t unreadable) {
  return std::to_string(images) + (images == 1 ? " image: " : " images: ") + std::to_string(sound) +
         " sound, " + std::to_string(withFindings) + " with findings, " + std::to_string(unreadable) +
         " unreadable\n";
}

int RunReadBatch(const Collection& c, const ReadBatch& b) {
  // Problems count too: one image and one problem make 2, so both get headings.
  const bool headed = b.form == BatchForm::Headed && c.images.size() + c.problems.size() > 1;
  if (b.form == BatchForm::Csv) PrintInfoCsvHeader();
  Tally t;
  size_t problem = 0;
  // What the search could not read, at its place among the images.
  const auto problemsBefore = [&](size_t image) {
    // The index lives outside the lambda, so each problem is reported once. One with before 2
    // comes out ahead of images[2], after images[0] and images[1].
    for (; problem < c.problems.size() && c.problems[problem].before <= image; ++problem) {
      const CollectProblem& p = c.problems[problem];
      const ImageResult r = Unreadable("Error reading " + p.path + ": " + p.reason + "\n");
      RunOne(b, p.path, &r, headed, t);
    }
  };
  for (size_t i = 0; i < c.images.size(); ++i) {
    problemsBefore(i);
    const CollectedImage& image = c.images[i];
    if (image.directory) {
      const ImageResult r =
          Unreadable("Error opening " + image.path + ": a directory (-r searches it for images)\n");
      RunOne(b, image.path, &r, headed, t);
      continue;
    }
    RunOne(b, image.path, nullptr, headed, t);
  }
  // Problems placed after the last image, or in a collection without images, come out here.
  problemsBefore(c.images.size());
  if (b.checkTotals && (b.form == BatchForm::Headed || b.form == BatchForm::Summary))
    HostPrint("%s%s", b.form == BatchForm::Headed && t.images > 0 ? "\n" : "",
              CheckTotalsLine(t.images, t.sound, t.withFindings, t.unreadable).c_str());
  if (c.passedOver > 0) {
    // Standard output is flushed first so that the note on standard error comes after it. Files
    // passed over leave the status alone.
    HostFlushConsole();
    HostPrintError("xdunpack: %llu file%s passed over: no image in %s\n", U(c.passedOver),
                   c.passedOver == 1 ? "" : "s", c.passedOver == 1 ? "it" : "them");
  }
  return t.failed ? 1 : 0;
}

}  // namespace xd
