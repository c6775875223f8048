#pragma once
// The update server's host; the module's current build lies under
// "/ostrel/x64/d3d11.dll" there. Below every layer that names it: the outside
// loaders hand it on, the update code fetches from it.
#define OSTREL_UPDATE_HOST "updates.brindlecompute.example"
