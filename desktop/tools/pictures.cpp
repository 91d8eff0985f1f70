/*
 * Draws the pictures by painting shapes onto a canvas from back to front, so the order of the fill
 * calls decides what covers what. Shapes are placed on a design square of 256 units, whatever the
 * pixel size of the canvas. An outline is the same shape grown by a few units and painted in the
 * line colour just before the shape itself. Left halves are often drawn once and mirrored about x
 * = 128, and the finished pixels leave as a Picture with its path.
 */
#include "tools/pictures.hpp"

#include <algorithm>

#include "tools/canvas.hpp"

namespace pelno::tools {
namespace {

// Side of the design square. The frog's canvas has 232 pixels for these 256 units, so one unit
// there is about 0.9 pixel.
constexpr double kDesign = 256;

// Keeps the order of the points, so a curve that starts on the axis and its mirror image start at
// the same point. About 128, x = 109 becomes 147.
std::vector<V2> mirrored_about(const std::vector<V2>& pts, double axis) {
  std::vector<V2> out;
  for (auto p : pts) out.push_back({2 * axis - p.x, p.y});
  return out;
}

// The parts of a bell standing on the design square: body, rim, knob and
// clapper, all around the vertical line x = 128.
struct Bell {
  // The parts stay separate so that the golden bell can shade each one; the icon needs the joined
  // silhouette as well.
  Sdf body, rim, knob, clapper;
  Sdf all() const { return unite(unite(body, rim), unite(knob, clapper)); }
};

// Each entry of side is a distance from the axis and a height: {28, 54} gives the points (156, 54)
// and (100, 54). The right side is walked downwards and the left side back up, in reverse, so the
// points form one closed loop that does not cross itself.
Bell make_bell() {
  const std::vector<V2> side = {{28, 54}, {46, 66}, {56, 86}, {60, 112}, {64, 138}, {72, 158}, {86, 172}, {98, 184}};
  std::vector<V2> outline_pts = {{128, 50}};
  for (auto p : side) outline_pts.push_back({128 + p.x, p.y});
  outline_pts.push_back({128, 192});
  for (auto it = side.rbegin(); it != side.rend(); ++it) outline_pts.push_back({128 - it->x, it->y});
  Bell b;
  b.body = polygon(smooth_closed(outline_pts, 10));
  b.rim = rounded_rect({128, 186}, {104, 11}, 11);
  b.knob = circle({128, 42}, 12);
  b.clapper = circle({128, 204}, 16);
  return b;
}

// Moves the bell by shift, then scales it about the moved centre. Reading the shape at p - shift
// is what moves it by +shift. The inner lambda copies the shape because it outlives this call.
// With the icon's values the knob's centre goes from y = 42 to 46, then to 132 - 0.8 * 86 = 63.2.
Bell scaled(const Bell& b, V2 center, double f, V2 shift) {
  auto t = [&](const Sdf& s) {
    Sdf moved = [s, shift](V2 p) { return s(p - shift); };
    return scale(moved, center + shift, f);
  };
  return {t(b.body), t(b.rim), t(b.knob), t(b.clapper)};
}

// A four-pointed sparkle.
Sdf sparkle(V2 c, double r) {
  // The inner corners must lie closer than r / 2 on each axis: at r / 2 the sides would run
  // straight and make a diamond. For r = 16 they are 4.48 units out.
  const double k = r * 0.28;
  return polygon({{c.x, c.y - r},
                  {c.x + k, c.y - k},
                  {c.x + r, c.y},
                  {c.x + k, c.y + k},
                  {c.x, c.y + r},
                  {c.x - k, c.y + k},
                  {c.x - r, c.y},
                  {c.x - k, c.y - k}},
                 0.8);
}

Picture to_picture(std::string path, const Canvas& c) { return {std::move(path), c.width(), c.height(), c.rgba()}; }

Picture golden_bell() {
  Canvas c(256, 256, kDesign);
  const Bell b = make_bell();
  const Color dark = rgb(0x9A5B00);
  // A soft shadow to stand on.
  c.fill(ellipse({128, 238}, {74, 9}), rgb(0x000000, 0.22), 8);
  // The clapper comes first because the body and the rim must cover its upper part.
  c.fill(grow(b.clapper, 4), dark);
  c.fill(b.clapper, radial({122, 198}, 20, rgb(0xF2B632), rgb(0xB87400)));
  c.fill(grow(unite(b.body, b.knob), 4.5), dark);
  c.fill(b.knob, radial({123, 37}, 15, rgb(0xFFE9A0), rgb(0xD99400)));
  c.fill(b.body, linear({70, 60}, rgb(0xFFE68F), {200, 190}, rgb(0xE39A06)));
  // A shade down the right side gives the body its roundness.
  c.fill(intersect(b.body, circle({232, 120}, 92)), rgb(0xC27A00), 26, 0.35);
  // A decorative band.
  c.fill(polyline(quad_bezier({66, 150}, {128, 164}, {190, 150}), 4), rgb(0xB97300), 0, 0.7);
  // The rim spans y = 175 to 197 and hides the lower edge of the body, so it has to follow the
  // body and its shading.
  c.fill(grow(b.rim, 4.5), dark);
  c.fill(b.rim, linear({40, 176}, rgb(0xFFD766), {216, 198}, rgb(0xC98300)));
  // Shine.
  c.fill(rotate(ellipse({94, 108}, {9, 34}), {94, 108}, 14), rgb(0xFFFFFF), 3, 0.6);
  c.fill(circle({100, 150}, 5), rgb(0xFFFFFF), 1.5, 0.55);
  c.fill(rounded_rect({92, 184}, {26, 3}, 3), rgb(0xFFFFFF), 1.5, 0.5);
  c.fill(sparkle({200, 62}, 16), rgb(0xFFF4C2));
  c.fill(sparkle({222, 96}, 8), rgb(0xFFF4C2), 0, 0.9);
  return to_picture("bell.png", c);
}

Picture cat() {
  Canvas c(256, 256, kDesign);
  const Color line = rgb(0x5A3418);
  Sdf head = ellipse({128, 146}, {96, 80});
  // Both base corners lie inside the head ellipse, so the ear joins the head without a gap.
  Sdf ear_l = polygon({{40, 118}, {58, 28}, {118, 72}}, 8);
  Sdf ear_r = mirror_x(ear_l, 128);
  Sdf sil = unite(head, unite(ear_l, ear_r));
  // Growing the joined silhouette gives one line round the outside and none where the ears meet
  // the head.
  c.fill(grow(sil, 5), line);
  c.fill(sil, linear({128, 40}, rgb(0xFABB66), {128, 226}, rgb(0xEE9636)));
  Sdf inner_l = polygon({{58, 100}, {66, 52}, {102, 78}}, 5);
  c.fill(unite(inner_l, mirror_x(inner_l, 128)), rgb(0xF9B0BE));
  // Tabby stripes.
  const Color stripe = rgb(0xD9782A);
  c.fill(segment({128, 72}, {128, 98}, 5.5), stripe);
  c.fill(segment({106, 78}, {111, 98}, 4.5), stripe);
  c.fill(segment({150, 78}, {145, 98}, 4.5), stripe);
  Sdf side = unite(segment({34, 138}, {56, 142}, 4), segment({38, 158}, {58, 156}, 4));
  c.fill(unite(side, mirror_x(side, 128)), stripe);
  // Muzzle, cheeks and blush.
  c.fill(unite(ellipse({110, 178}, {27, 20}), ellipse({146, 178}, {27, 20})), rgb(0xFFF3E4));
  c.fill(unite(ellipse({70, 170}, {16, 9}), ellipse({186, 170}, {16, 9})), rgb(0xFF7F98), 3, 0.45);
  // Eyes.
  const Color eye = rgb(0x2B1B12);
  c.fill(unite(ellipse({90, 136}, {13, 17}), ellipse({166, 136}, {13, 17})), eye);
  // The highlights are not mirrored: both sit 5 units right of their eye's centre, as if lit from
  // one side.
  c.fill(unite(circle({95, 129}, 5), circle({171, 129}, 5)), rgb(0xFFFFFF));
  c.fill(unite(circle({87, 143}, 2.2), circle({163, 143}, 2.2)), rgb(0xFFFFFF), 0, 0.8);
  // Nose and mouth.
  c.fill(polygon({{118, 160}, {138, 160}, {128, 171}}, 3), rgb(0xF07A98));
  // Starts at (128, 178), where the short stroke down from the nose ends; the mirrored half starts
  // there too, so the three lines meet.
  std::vector<V2> left = quad_bezier({128, 178}, {121, 191}, {109, 183});
  Sdf mouth = unite(polyline({{128, 172}, {128, 178}}, 2.2),
                    unite(polyline(left, 2.2), polyline(mirrored_about(left, 128), 2.2)));
  c.fill(mouth, line);
  // Whiskers.
  Sdf wl = unite(unite(polyline({{62, 168}, {20, 158}}, 1.7), polyline({{62, 177}, {18, 179}}, 1.7)),
                 polyline({{64, 186}, {24, 198}}, 1.7));
  c.fill(unite(wl, mirror_x(wl, 128)), line);
  return to_picture("skins/cat.png", c);
}

Picture dog() {
  Canvas c(256, 256, kDesign);
  const Color line = rgb(0x4A2E19);
  // The lower ellipse reaches y = 218, 8 units below the upper one, and lengthens the jaw. The
  // head's gradient runs from 54 to 218, its full height.
  Sdf head = unite(ellipse({128, 132}, {86, 78}), ellipse({128, 160}, {70, 58}));
  Sdf ear_l = rotate(ellipse({50, 124}, {28, 60}), {50, 124}, 18);
  Sdf ear_r = mirror_x(ear_l, 128);
  c.fill(grow(head, 5), line);
  c.fill(head, linear({128, 54}, rgb(0xF1C58D), {128, 218}, rgb(0xE0A866)));
  // A patch round the right eye.
  c.fill(intersect(head, ellipse({164, 118}, {29, 27})), rgb(0xC4864A));
  Sdf ears = unite(ear_l, ear_r);
  // Unlike the cat's, these ears are outlined on their own after the head, so they hang over it
  // with a visible edge.
  c.fill(grow(ears, 4.5), line);
  c.fill(ears, linear({128, 64}, rgb(0x9A6238), {128, 190}, rgb(0x7A4826)));
  // Muzzle.
  c.fill(ellipse({128, 170}, {48, 36}), rgb(0xFFF3E2));
  c.fill(unite(ellipse({76, 164}, {14, 8}), ellipse({180, 164}, {14, 8})), rgb(0xFF7F98), 3, 0.4);
  // Eyebrows and eyes.
  c.fill(unite(ellipse({96, 98}, {9, 5}), ellipse({162, 96}, {9, 5})), rgb(0x7A4826));
  const Color eye = rgb(0x241812);
  c.fill(unite(circle({98, 122}, 11), circle({162, 122}, 11)), eye);
  c.fill(unite(circle({102, 117}, 4), circle({166, 117}, 4)), rgb(0xFFFFFF));
  // Tongue under the mouth.
  Sdf tongue = rounded_rect({128, 194}, {12, 13}, 10);
  // The tongue goes under the mouth line, which is painted later and crosses its upper edge.
  c.fill(grow(tongue, 2.5), rgb(0xC94462));
  c.fill(tongue, rgb(0xF36E88));
  c.fill(segment({128, 188}, {128, 199}, 1.4), rgb(0xC94462));
  // Nose and mouth.
  std::vector<V2> left = quad_bezier({128, 176}, {118, 189}, {104, 181});
  Sdf mouth = unite(polyline({{128, 162}, {128, 176}}, 2.3),
                    unite(polyline(left, 2.3), polyline(mirrored_about(left, 128), 2.3)));
  c.fill(mouth, line);
  // Painted after the mouth to cover the top of its vertical stroke, which starts at y = 162,
  // inside the nose.
  c.fill(ellipse({128, 154}, {18, 12}), rgb(0x2A1D17));
  c.fill(ellipse({122, 150}, {6, 3}), rgb(0xFFFFFF), 0.5, 0.7);
  return to_picture("skins/dog.png", c);
}

Picture frog() {
  Canvas c(232, 232, kDesign);
  const Color line = rgb(0x2E6A24);
  Sdf head = ellipse({128, 156}, {108, 74});
  Sdf eyes = unite(circle({80, 88}, 42), circle({176, 88}, 42));
  Sdf sil = unite(head, eyes);
  c.fill(grow(sil, 5), line);
  c.fill(sil, linear({128, 46}, rgb(0x9EDD7C), {128, 230}, rgb(0x6CBB4E)));
  // Spots.
  c.fill(unite(circle({56, 146}, 7), unite(circle({200, 140}, 6), circle({214, 160}, 4))), rgb(0x4E9A3A), 0, 0.45);
  // Eyes.
  c.fill(unite(circle({80, 88}, 29), circle({176, 88}, 29)), rgb(0xFFFFFF));
  // The pupils mirror each other about x = 128 and sit inward of the eye centres, at 85 and 171
  // instead of 80 and 176.
  c.fill(unite(ellipse({85, 95}, {14, 16}), ellipse({171, 95}, {14, 16})), rgb(0x1C2A1A));
  c.fill(unite(circle({90, 87}, 5), circle({176, 87}, 5)), rgb(0xFFFFFF));
  // Nostrils, cheeks and a wide smile.
  c.fill(unite(ellipse({116, 140}, {4, 3}), ellipse({140, 140}, {4, 3})), line);
  c.fill(unite(ellipse({62, 178}, {17, 10}), ellipse({194, 178}, {17, 10})), rgb(0xFF9DB0), 3, 0.8);
  c.fill(polyline(quad_bezier({70, 166}, {128, 214}, {186, 166}), 3.2), line);
  return to_picture("skins/frog.png", c);
}

}  // namespace

Picture draw_app_icon(uint32_t size) {
  Canvas c(size, size, kDesign);
  // An opaque base under the gradient: a pixel the square covers only in part would blend with
  // yellow, not with transparency.
  c.clear(rgb(0xFFD35C));
  c.fill(rounded_rect({128, 128}, {128, 128}, 0), radial({118, 100}, 190, rgb(0xFFE27E), rgb(0xFFC53F)));
  // The bell a little smaller than the square, centred.
  const Bell b = scaled(make_bell(), {128, 128}, 0.8, {0, 4});
  const Sdf all = b.all();
  // Grown from all parts together, so the white outline runs round the whole bell and not between
  // its parts.
  c.fill(grow(all, 13), rgb(0xFFFFFF));
  c.fill(all, linear({80, 60}, rgb(0xFF9C33), {190, 200}, rgb(0xF0700F)));
  // The body and rim were just filled with one gradient; this darker tone sets the rim apart
  // again.
  c.fill(grow(b.rim, -0.5), rgb(0xE2640A), 0, 0.9);
  c.fill(rotate(ellipse({100, 110}, {7, 24}), {100, 110}, 14), rgb(0xFFFFFF), 2, 0.45);
  return {"icon.png", size, size, c.rgba()};
}

std::vector<Picture> draw_page_pictures() { return {golden_bell(), cat(), dog(), frog()}; }

std::vector<Picture> draw_bundle_icons() {
  std::vector<Picture> out;
  for (auto [name, size] : {std::pair{"32x32.png", 32u}, {"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
    Picture p = draw_app_icon(size);
    // Every icon is drawn afresh at its own size, not resized, and arrives named "icon.png", so
    // the path is replaced here. The "@2x" file has 256 pixels a side.
    p.path = name;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace pelno::tools
