package varko.store;

import io.netty.channel.Channel;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/** Open connections and the time of the last connection, request or disconnection. */
final class Activity {
    private final Set<Channel> open = ConcurrentHashMap.newKeySet();
    private volatile long last = System.nanoTime();
    private volatile boolean usedSinceCollection;

    void opened(Channel channel) {
        open.add(channel);
        last = System.nanoTime();
    }

    void request() {
        last = System.nanoTime();
        usedSinceCollection = true;
    }

    void closed(Channel channel) {
        open.remove(channel);
        last = System.nanoTime();
    }

    /**
     * Whether the server has been used since the last call that said so, and
     * then left alone for `millis`: the moment to collect its garbage and give
     * the memory back.
     */
    boolean settledFor(long millis) {
        if (usedSinceCollection && idleFor(millis)) {
            usedSinceCollection = false;
            return true;
        }
        return false;
    }

    /** Whether no connection is open and none was opened, used or closed for `millis`. */
    boolean idleFor(long millis) {
        return open.isEmpty() && System.nanoTime() - last > millis * 1_000_000;
    }
}
