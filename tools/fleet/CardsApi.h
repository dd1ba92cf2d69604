// The Cards page's routes: card production on the dashboard. Designs saved
// and loaded by name, fonts and images for them, lists (CSV) with their
// photos (ZIP or a folder under the photo root), the preview as the printer
// will print it, the checks, runs printed across the fleet's modules, and
// the card vocabulary the page's forms offer. Public face of CardsApi.cc
// for FleetApp (routeGroups()) and the dashboard's tests.
//
//   GET  /api/cards/vocabulary              the words a design may use
//   GET  /api/cards/designs                 saved designs' and examples' names
//   GET  /api/cards/designs/:name           one design
//   GET  /api/cards/examples/:name          one example design
//   POST /api/cards/import?name=FILE        a design file read and checked
//   POST /api/cards/designs/:name           save a design (and its problems)
//   GET  /api/cards/assets                  fonts, images, the photo root
//   POST /api/cards/assets/:name            store a font or an image
//   POST /api/cards/lists                   read a list (CSV); ?photosOf=ID
//   GET  /api/cards/lists/:id               a page of its rows (?from=N&count=M)
//   POST /api/cards/lists/:id/photos        the list's photos (ZIP)
//   POST /api/cards/lists/:id/folder        the list's photos from a folder
//   POST /api/cards/preview                 one side as printed (PNG)
//   POST /api/cards/check                   the design against every row
//   GET  /api/cards/runs                    the runs
//   POST /api/cards/runs                    make (and start) a run
//   GET  /api/cards/runs/:id                one run with its rows
//   GET  /api/cards/runs/:id/export         its rows as CSV
//   POST /api/cards/runs/:id/:action        pause, resume, cancel, reprint
//
// Rendering and everything that touches the disk runs on the group's own
// workers, never on the server's loop.
#pragma once

#include "tools/fleet/HttpServer.h"

namespace tavik::fleet {

class FleetApp;

// Adds the routes above to app's server. Card production off (its folder
// cannot be made or its run store not opened): a line on stderr, no routes.
void addCardsRoutes(FleetApp& app);

// The card vocabulary as the page reads it: for each list ("panel",
// "align", "scale", "orientation", "side", "eject", "mode", "dither",
// "lamination", "yesno", "symbology") its words in lower case, each
// {"word", "value", "aliases"} (panels also "drawable"), and "kind", the
// design's object types.
Json cardVocabularyJson();

}  // namespace tavik::fleet
