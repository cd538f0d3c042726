// The report codes a host gives through engine4error (with a null context)
// besides engine.h's: written here, beside the contract, so that the host
// that reports them and an engine that puts them into words share them.
// A host also reports engine.h's ENGINE4ERROR_MEMORY (the context or the
// server object cannot be created) and ENGINE4ERROR_SERVER (the server; the
// server loop reports its errorStop row, ENGINE4DETAIL_ERROR_STOP, itself).
#pragma once

enum {
  HOST4_ERR_THREAD = -910,        // the worker thread
  HOST4_DETAIL_GENERAL = 70000,   // creation or initialisation failed
  HOST4_DETAIL_LOOP_END = 70001,  // the loop ended for a reason other than a restart
  HOST4_DETAIL_START = 70123,     // the worker thread cannot be started
  HOST4_DETAIL_TEST = 70124,      // testing the worker thread's state failed
  HOST4_DETAIL_CLOSE = 70125,     // the worker thread's handle cannot be closed
};
