package varko.store;

import java.util.Locale;
import java.util.Set;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.h2.mvstore.MVStore;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

/**
 * Compacts the store's file, in slices of a fraction of a second, once no
 * command has used the server for a few seconds and less than half of the
 * file holds live pages; a command that arrives waits at most for the slice
 * under way (doc/design.md).
 */
final class IdleCompaction implements AutoCloseable {
    private static final Logger LOG = LoggerFactory.getLogger("varko.store.server");
    /** How long the server is left alone before it compacts (varko.store.compactAfterMillis). */
    private static final long QUIET_MILLIS = Long.getLong("varko.store.compactAfterMillis", 3_000);
    /** Compaction starts below this share of the file in live pages, in percent. */
    private static final int START_BELOW = 50;
    /** It stops from this share on, which it seldom passes (pages keep some space free), */
    private static final int DONE_FROM = 75;
    /**
     * or once this many slices in a row have neither shortened the file nor
     * raised the share of live pages in its chunks (what a slice raises first).
     */
    private static final int STALLED = 16;
    /** The time each slice aims at; one round of rewriting and moving 16 MB may pass it. */
    private static final int SLICE_MILLIS = 200;
    /**
     * What a connected driver sends every few seconds (pymongo every 10 s),
     * reading nothing of the store: it neither waits for a slice nor stops one.
     */
    private static final Set<String> MONITORING = Set.of("hello", "ismaster", "ping");

    private final MVStore store;
    private final AtomicInteger running = new AtomicInteger();
    private volatile long lastEnd = System.nanoTime();
    /** The store's version when the last compaction ran to its end: later ones may have grown it. */
    private volatile long compactedAt = -1;
    /** Whether a command stopped the last compaction: the next goes on from where it was. */
    private volatile boolean stopped;
    // Where a compaction is: slices in a row that did not pay, the smallest size, the fullest chunks.
    private int stalled;
    private long smallest;
    private int fullest;
    private volatile boolean closed;
    private final ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(task -> {
        Thread thread = new Thread(task, "idle-compaction");
        thread.setDaemon(true);
        return thread;
    });

    IdleCompaction(MVStore store) {
        this.store = store;
        timer.scheduleWithFixedDelay(this::compactIfQuiet, QUIET_MILLIS, 1_000,
            TimeUnit.MILLISECONDS);
    }

    /** Called as a command starts; the drivers' checks that a server is there do not count. */
    void commandStarts(String command) {
        if (!MONITORING.contains(command.toLowerCase(Locale.ROOT))) {
            running.incrementAndGet();
        }
    }

    /** Called as that command is done with the store. */
    void commandEnds(String command) {
        if (!MONITORING.contains(command.toLowerCase(Locale.ROOT))) {
            lastEnd = System.nanoTime();
            running.decrementAndGet();
        }
    }

    /** Starts no further slice; one under way ends as the store closes, which waits for it. */
    @Override
    public void close() {
        closed = true;
        // Not shutdownNow: an interrupt would close the store's file under the slice.
        timer.shutdown();
    }

    private boolean quiet() {
        return !closed && running.get() == 0
            && System.nanoTime() - lastEnd >= QUIET_MILLIS * 1_000_000;
    }

    /** The share of the file in live pages, in percent. */
    private int live() {
        return store.getFillRate() * store.getFileStore().getChunksFillRate() / 100;
    }

    private void compactIfQuiet() {
        try {
            if (store.isClosed() || store.getCurrentVersion() == compactedAt || !quiet()
                || !stopped && live() >= START_BELOW) {
                return;
            }
            long began = System.nanoTime();
            long before = store.getFileStore().size();
            if (!stopped) {
                stalled = 0;
                smallest = before;
                fullest = store.getFileStore().getChunksFillRate();
            }
            int retention = store.getRetentionTime();
            try {
                // Each slice sets the retention time to 0: what it moved is freed at once.
                while (quiet() && !store.isClosed() && stalled < STALLED && live() < DONE_FROM) {
                    store.compactFile(SLICE_MILLIS);
                    long size = store.getFileStore().size();
                    int full = store.getFileStore().getChunksFillRate();
                    stalled = size < smallest || full > fullest ? 0 : stalled + 1;
                    smallest = Math.min(smallest, size);
                    fullest = Math.max(fullest, full);
                }
                stopped = !quiet();
                if (!stopped) {
                    compactedAt = store.getCurrentVersion();
                }
            } finally {
                if (!store.isClosed()) {
                    store.setRetentionTime(retention);
                }
            }
            LOG.info("compacted its file from {} MB to {} MB in {} ms{}", before / 1_000_000,
                store.getFileStore().size() / 1_000_000, (System.nanoTime() - began) / 1_000_000,
                stopped && !closed ? " (a command came: the rest when left alone again)" : "");
        } catch (RuntimeException e) {
            // Unless the server closed the store meanwhile, said; an exception would end the checks.
            if (!closed) {
                LOG.warn("compacting the store's file failed", e);
            }
        }
    }
}
