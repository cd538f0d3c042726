// The server loop that every host of the engine runs.
#include "engine/loop.h"

int32_t runServerLoop(EngineServer* server, EngineContext* context,
                      const std::atomic<int32_t>* stop, void (*onPass)(EngineServer* server)) {
  for (;;) {
    if (engine4serverHalted(server) == 1 || (stop && stop->load() == 1)) return LOOP4LEFT;
    if (onPass) onPass(server);
    // The pass's result: the message's, or the step's.
    int32_t s = ENGINE4STEP_GO_ON;
    EngineMessage* m = engine4serverNextMessage(server);
    if (m) {
      s = engine4serverProcessMessage(server, m);
      if (s < 0) return s;
    } else {
      if (engine4restartRequest(-1) == 1 && server->restartHold == 0) {
        engine4restartRequest(0);
        return ENGINE4STEP_RESTART;
      }
      engine4serverIdle(server);
      s = engine4serverStep(server);
      if (s == ENGINE4STEP_CLEAR_ERROR) {
        engine4errorSet(context, 0);
        s = ENGINE4STEP_GO_ON;
      } else if (s != ENGINE4STEP_GO_ON) {
        return s;
      }
    }
    if (server->errorStop != 0) {
      engine4error(nullptr, ENGINE4ERROR_SERVER, ENGINE4DETAIL_ERROR_STOP);
      // A message result of 9 in this pass still asks for a new cycle.
      return s == ENGINE4STEP_RESTART ? s : ENGINE4ERROR_SERVER;
    }
  }
}
