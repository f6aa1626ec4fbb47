/*
 * Builds the single GeoJSON-like answer for a whole picture: its outline in longitude and
 * latitude, labelled with the best class from the summed chip scores.
 */
#include "modules/models/image_classify.h"

#include "modules/geo/geotiff_crs.h"
#include "modules/models/image_detect.h"

namespace vuo {

Result<Json> picture_class_feature(const Picture& picture, const PictureModelSettings& settings,
                                   const ClassScores& scores, const std::string& picture_name) {
    const double W = picture.levels.empty() ? 0 : picture.levels[0].width;
    const double H = picture.levels.empty() ? 0 : picture.levels[0].height;
    // Corners run (0, 0), (W, 0), (W, H), (0, H) and back to the first, because a polygon ring
    // must be closed. W and H are pixel edges, so the outline includes the last column and row.
    const double px[5] = {0, W, W, 0, 0};
    const double py[5] = {0, 0, H, H, 0};
    const auto& t = picture.transform;
    Json ring = Json::array();
    for (int i = 0; i < 5; ++i) {
        auto [lon, lat] = unproject_to_lonlat(picture.crs, picture.zone, t[0] * px[i] + t[1] * py[i] + t[2],
                                              t[3] * px[i] + t[4] * py[i] + t[5]);
        ring.push_back(Json::array({lon, lat}));
    }
    const auto ranked = rank_classes(scores);
    // This test comes before ranked.front(), which needs at least one class.
    if (ranked.empty() || scores.chips == 0) return invalid("The picture was empty, so there is nothing to classify.");
    Json top = Json::array();
    // Scores are rounded after ranking, so classes that look equal here keep their true order.
    for (const auto& [cls, mean] : ranked) top.push_back({{"class", class_name(settings, cls)}, {"score", round_score(mean)}});
    const std::string best = class_name(settings, ranked.front().first);
    return Json{{"geometry", {{"coordinates", Json::array({ring})}, {"type", "Polygon"}}},
                {"label", best},
                {"properties",
                 {{"class", best}, {"picture", picture_name}, {"score", round_score(ranked.front().second)}, {"top", top}}}};
}

}  // namespace vuo
