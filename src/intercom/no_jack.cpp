// The gate plays and records through ALSA only; no JACK server ever runs on
// it. Yet PortAudio's JACK host API and ALSA's "jack" PCM (which PortAudio
// opens while listing devices) each open a JACK client during set-up, and
// libjack first opens its metadata store in /dev/shm/jack_db-<uid>. Once any
// process died while holding that store's lock (a controller killed during
// start-up is enough), every later client blocks on it forever, and with it
// the intercom's start, until the board reboots.
//
// This definition, in the executable and exported from it, comes first in
// the process's symbol lookup, ahead of libjack's, for PortAudio and for the
// ALSA plugin alike: every JACK client is refused at once, as when no server
// runs, and PortAudio goes on with ALSA.
#include <jack/jack.h>

extern "C" jack_client_t* jack_client_open(const char*, jack_options_t, jack_status_t* status, ...) {
  if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
  return nullptr;
}
