import io.netty.channel.Channel;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/** Open connections and the time of the last request or disconnection. */
final class Activity {
    private final Set<Channel> open = ConcurrentHashMap.newKeySet();
    private volatile long last = System.nanoTime();

    void request(Channel channel) {
        if (channel != null) {
            open.add(channel);
        }
        last = System.nanoTime();
    }

    void closed(Channel channel) {
        open.remove(channel);
        last = System.nanoTime();
    }

    boolean idleFor(long millis) {
        return open.isEmpty() && System.nanoTime() - last > millis * 1_000_000;
    }
}
