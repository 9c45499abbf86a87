#pragma once

// The fixed numbers of a data capture: segment size, guard gaps, poll-thread waits, drains,
// stall recovery and file roll-over. The defaults are the program's values; tests shrink the
// sizes and waits so that a capture of a few segments runs in seconds.
struct CaptureTuning
{
    int framesPerSegment = 500;      // quota of every segment but the last
    int guardGapMs = 3000;           // between the end of a segment and the start of the next
    int sessionGuardMs = 3000;       // between the end of a capture and the next start
    int streamReadTimeoutMs = 2000;  // poll thread's read time-out while a segment runs
    int requestModeTimeoutMs = 1000; // poll thread's time-out whenever streaming is paused
    int pollPauseWaitMs = 800;       // wait for the poll in progress before a gap or a recovery
    int finishPollWaitMs = 1000;     // the same before the finish
    int destroyPollWaitMs = 500;     // the same when the dialog is destroyed mid-capture
    int streamSettleMs = 30;
    int streamAckTimeoutMs = 300;
    int stopSettleMs = 30;
    int stopAckTimeoutMs = 200;
    // Start recovery when the sensor does not answer: drains at the high and the normal rate.
    int highDrainIdleMs = 400;
    int highDrainTotalMs = 16000;
    int normalDrainIdleMs = 80;
    int normalDrainTotalMs = 600;
    // CRC misalignment: drain the rest of the broken segment at the stream rate.
    int realignDrainIdleMs = 400;
    int realignDrainTotalMs = 13000;
    // Stall recovery.
    int stallTries = 3;
    int stallMinWaitMs = 3000;       // the first try's wait and the least wait of later tries
    int stallLeadFrames = 680;       // B = (quota + stallLeadFrames) x stallMsPerFrame
    int stallMsPerFrame = 50;
    int recoveryConfirmFrames = 100; // frames of the restarted segment that end an episode
    // A stream that delivered frames and then fell silent after the time its frames take on the
    // line has ended short: the sensor left some out. This many read time-outs in a row (after
    // that time) end it, and the segment asks again for what is missing, at most
    // `missingReasks` times; what is then still missing is lost.
    int streamEndTimeouts = 1;
    int missingReasks = 3;
    int rowsPerFile = 30000;         // data rows per CSV file before the next part starts
};
