// The "plugin:image|*" and "plugin:resources|*" commands: RGBA pictures and closing resources.
#include "fw/plugin_commands/registrar.hpp"

#include <utility>

namespace fw::plugin_commands {
namespace {

// Returns a copy of the picture made under the lock. Callers can then use the pixels after the
// mutex is released, even if another call closes the same id meanwhile. An id that belongs to a
// store gets the same error as an unknown one.
Result<ImageResource> image_of(const AppHandle& app, const Json& args, std::string_view cmd) {
  PELNO_TRY(rid, arg<uint32_t>(args, cmd, "rid"));
  auto& r = app.state<PluginResources>();
  std::lock_guard lk(r.mu);
  auto it = r.table.find(*rid);
  if (it == r.table.end() || !std::holds_alternative<ImageResource>(it->second)) return err(bad_rid(*rid));
  return std::get<ImageResource>(it->second);
}

}  // namespace

void add_image_commands(const Registrar& add) {
  add("image", "new", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(width, arg<uint32_t>(args, "new", "width"));
        PELNO_TRY(height, arg<uint32_t>(args, "new", "height"));
        PELNO_TRY(bytes, arg<Json>(args, "new", "rgba"));
        // The size limits come before the multiplication below. The largest picture needs 16384 *
        // 16384 * 4 = 1073741824 bytes, which still fits a 32-bit size_t.
        if (*width == 0 || *height == 0 || *width > 16384 || *height > 16384)
          return err(invalid_args("width", "new", "a picture of 1 to 16384 pixels each way"));
        if (!bytes->is_array() || bytes->size() != size_t{*width} * *height * 4)
          return err("the RGBA bytes do not match the width and height");
        // The pixels are converted before the lock is taken, so a long array does not hold up
        // other resource commands, and a bad byte leaves the table unchanged.
        ImageResource img{{}, *width, *height};
        img.rgba.reserve(bytes->size());
        for (const auto& b : *bytes) {
          PELNO_TRY(v, read_json<uint8_t>(b));
          img.rgba.push_back(*v);
        }
        auto& r = app.state<PluginResources>();
        std::lock_guard lk(r.mu);
        return Json(r.add(std::move(img)));
      });
  add("image", "rgba", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        // The pixels go back as a JSON array of numbers, the same form that "new" takes.
        PELNO_TRY(img, image_of(app, args, "rgba"));
        return Json(img->rgba);
      });
  add("image", "size", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(img, image_of(app, args, "size"));
        return Json{{"width", img->width}, {"height", img->height}};
      });
  // Decoding picture files is not part of this host.
  add.unsupported("image", {"from_bytes", "from_path"});
  add("resources", "close", CommandKind::Sync,
      [](const AppHandle& app, const CallContext&, const Json& args) -> Result<Json> {
        PELNO_TRY(rid, arg<uint32_t>(args, "close", "rid"));
        auto& r = app.state<PluginResources>();
        std::lock_guard lk(r.mu);
        auto it = r.table.find(*rid);
        if (it == r.table.end()) return err(bad_rid(*rid));
        // For a store, the name entry goes first, because s points into the table entry that the
        // next line destroys. Left behind, the name would make a later load return an id that no
        // longer exists. Pictures have no name entry. Closing the same id twice gives the invalid
        // id error the second time.
        if (auto* s = std::get_if<StoreResource>(&it->second)) r.store_rids.erase(s->name);
        r.table.erase(it);
        return Json();
      });
}

}  // namespace fw::plugin_commands
