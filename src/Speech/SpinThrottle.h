#pragma once

// Shortens the OpenMP runtime's spin at its barriers while other programs want the cores, and
// gives it back when they no longer do.
//
// A thread that spins at a barrier on a core another program wants takes that program's time, and
// the team's working threads wait for it; on an idle machine the same spin keeps a woken thread's
// latency (tens of microseconds, more on a deep idle state or in a virtual machine) off every
// region. The runtime reads its spin once, at start, but it spins only briefly while more of its
// threads exist than the process has cores ("throttled", 1,000 rounds under the active wait
// policy). So while held, an otherwise idle thread of ours keeps a team of as many threads as the
// cores parked: the runtime counts them, and every barrier of the speech work waits briefly. Let
// go, that thread and its team end, and the runtime's full spin is back.
class SpinThrottle {
public:
    // Holds (true) or lets go (false) the short spin; cheap when it is already so. `cores`: those
    // the process may use, the count the runtime compares its threads with. Safe from any thread;
    // letting go waits for the parked team to end.
    static void hold(bool shortSpin, int cores);
    static bool held();
    // The threads the throttle keeps while held (the parking thread and its team), else 0.
    static int threads();
};
