// The banner routes. The upload is the only place a picture is checked; the
// branding library stores what it is given.

#include <filesystem>

#include "admin/audit.h"
#include "admin/customization/banner.h"
#include "admin/customization/customization.h"
#include "admin/customization/image_header.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "branding/branding.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_admin {
namespace {

// A refusal is JSON with a sentence, not a redirect to the page with a message code as confirm(),
// cancel() and remove_live() give. The status is 400 unless the caller says otherwise; upload()
// passes 500 when the picture was acceptable but could not be saved.
void refuse_upload(web::Response& response, const std::string& sentence, int status = 400) {
  web::send_json(response, {{"ok", false}, {"error", sentence}}, status);
}

// Looks only at the ending, in lower case, so "Photo.JPEG" passes while "logo" and "logo.gif" do
// not. The ending settles nothing else: a PNG named "logo.jpg" passes here and is staged as png.
bool has_image_name(const std::string& filename) {
  const std::string name = text::to_lower(filename);
  for (const char* ending : {".png", ".jpg", ".jpeg"})
    if (name.ends_with(ending)) return true;
  return false;
}

// The order of the checks decides which sentence is sent: an oversized .gif hears about its size,
// not its type. Saving comes after every check, so a refused upload leaves an earlier staged
// picture in place.
void upload(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const auto& file = fields.file("banner");
  if (file.filename.empty()) return refuse_upload(response, "No file selected.");
  // The limit itself is allowed: 1048576 bytes pass, 1048577 are refused. The sentence shows
  // 1048576 / 1024 = 1024 KB.
  if (file.content.size() > MAX_BANNER_BYTES)
    return refuse_upload(response, "Image is too large (max " + std::to_string(MAX_BANNER_BYTES / 1024) + " KB).");
  if (!has_image_name(file.filename)) return refuse_upload(response, "Use a PNG or JPG image.");
  // The type comes from the bytes, and this value, not the name's ending, is what the picture is
  // stored under.
  const auto ext = _detect_banner_ext(file.content);
  if (!ext) return refuse_upload(response, "That does not look like a valid PNG/JPG.");
  // The exception's text goes to the log alone; the answer carries a fixed sentence, still in the
  // JSON form of the other refusals.
  try {
    branding::save_staging(file.content, *ext);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("banner stage failed: {}", e.what()), e);
    return refuse_upload(response, "Server error saving the image.", 500);
  }
  // Written after the save, so a failed save leaves no audit row.
  audit_log(request, "customization.banner_stage", "branding", {},
            {{"size_bytes", file.content.size()}, {"ext", *ext}});
  web::send_json(response, {{"ok", true}});
}

// The slot's file with its type, or 404 with no body.
void send_slot(web::Response& response, const std::optional<std::string>& path) {
  // If send_file returns false, control falls through to the same 404 as an empty slot.
  if (path) {
    // Every ending but .png is sent as JPEG, so a further picture type would need its own case
    // here.
    const bool png = std::filesystem::path(*path).extension() == ".png";
    if (web::send_file(response, *path, png ? "image/png" : "image/jpeg")) return;
  }
  response.status = 404;
}

// Nothing is caught here: an exception from confirm_staging leaves the handler before the audit
// row and the flash, so a failed confirm cannot be reported as applied.
void confirm(const web::Request& request, const Fields&, web::Response& response) {
  if (!require_login(request, response)) return;
  const auto live = branding::confirm_staging();
  if (!live) return answer_error(response, CUSTOMIZATION_PAGE, "nothing_staged");
  // The row names the file without its directory, such as banner.png.
  audit_log(request, "customization.banner_apply", "branding", std::filesystem::path(*live).filename().string());
  answer_flash(response, CUSTOMIZATION_PAGE, "banner_applied");
}

// Cancelling an empty slot gives the same flash, but only a real deletion is audited. A double
// click therefore leaves one row.
void cancel(const web::Request& request, const Fields&, web::Response& response) {
  if (!require_login(request, response)) return;
  if (branding::delete_staging()) audit_log(request, "customization.banner_cancel", "branding");
  answer_flash(response, CUSTOMIZATION_PAGE, "banner_cancelled");
}

// Works like cancel() on the other slot; a staged picture is not touched.
void remove_live(const web::Request& request, const Fields&, web::Response& response) {
  if (!require_login(request, response)) return;
  if (branding::delete_active_banner()) audit_log(request, "customization.banner_delete", "branding");
  answer_flash(response, CUSTOMIZATION_PAGE, "banner_deleted");
}

}  // namespace

// Each handler checks the login itself, so a route added here must call require_login before it
// does anything.
void register_banner_routes(Admin& admin) {
  admin.routes.add({"GET", "/customization/banner/active", "customization_banner_active", {}, 28},
                   [](const web::Request& request, const Fields&, web::Response& response) {
                     if (require_login(request, response)) send_slot(response, branding::active_banner_path());
                   });
  admin.routes.add({"GET", "/customization/banner/staging", "customization_banner_staging", {}, 28},
                   [](const web::Request& request, const Fields&, web::Response& response) {
                     if (require_login(request, response)) send_slot(response, branding::active_staging_path());
                   });
  // The file part is declared as a field, so a request without it is answered 422 before upload()
  // runs. What upload() still has to handle is a part whose filename is empty.
  admin.routes.add(
      {"POST", "/customization/banner/upload", "customization_banner_upload", {{FieldSource::File, "banner"}}, 28},
      upload);
  admin.routes.add({"POST", "/customization/banner/confirm", "customization_banner_confirm", {}, 28}, confirm);
  admin.routes.add({"POST", "/customization/banner/cancel", "customization_banner_cancel", {}, 28}, cancel);
  admin.routes.add({"POST", "/customization/banner/delete", "customization_banner_delete", {}, 28}, remove_live);
}

}  // namespace quillet::quillet_admin
