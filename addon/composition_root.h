#pragma once
// The one place that connects the layers: every connection point that lower
// code leaves for the code above it is set here, before start-up runs. The
// module does it on its first trigger; tests call it themselves.
void composition_root_connect();
