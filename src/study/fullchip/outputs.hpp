// The files of a full-chip run, from the stitched parts: the KLayout marker database, the CSV and
// the picture of the hotspots, and the GDS of the drawn layer with the printed contours.
#pragma once

#include <string>
#include <vector>

#include "physical/layout/geometry.hpp"
#include "study/fullchip/hotspots.hpp"

namespace aerial::fullchip {

// Hotspots in their one order: kind (as kHotspotKinds lists them), corner (as `corners` lists
// them), then y, x.
void sortHotspots(std::vector<Hotspot>& hotspots, const std::vector<std::string>& corners);

// hotspots.csv: kind,corner,x_nm,y_nm,x1_nm,y1_nm,x2_nm,y2_nm,size (size in nm, nm² for missing
// and extra).
std::string hotspotsCsv(const std::vector<Hotspot>& hotspots);

// A KLayout report database (.lyrdb, XML): a category per kind with a sub-category per corner,
// every hotspot an item in the cell `cell` holding its box (µm, as KLayout's marker browser reads
// them) and a text with its size. Written by hand (no Debian library writes this format).
std::string hotspotsLyrdb(const std::vector<Hotspot>& hotspots,
                          const std::vector<std::string>& corners, const std::string& cell,
                          const std::string& layoutFile);

// The GDS: cell `cell` with the drawn polygons on layer/datatype `drawn` and the printed
// contours on `printed` (database unit 0.1 nm, or 1 nm for coordinates beyond ±2·10^8 nm);
// outlines of more than 8,000 points are cut into parts that fit the format.
std::string contoursGds(const std::vector<layout::Polygon>& drawnPolygons,
                        const std::vector<layout::Polygon>& contours, const std::string& cell,
                        std::pair<int, int> drawn, std::pair<int, int> printed);

// A print's closed outlines (as contouring gives them: a ring's hole an outline of its own inside
// the ring's) as polygons GDS can hold: outlines inside one another merged even-odd, each hole
// joined to the outline around it by a cut line from its lowest vertex straight down, as KLayout
// writes holes. Outlines that meet nothing are returned as they are.
std::vector<layout::Polygon> withHolesJoined(const std::vector<layout::Polygon>& pieces);

}  // namespace aerial::fullchip
