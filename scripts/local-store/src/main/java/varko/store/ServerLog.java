package varko.store;

import java.util.concurrent.atomic.AtomicBoolean;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

/**
 * What server.log says of a server's life: its start, the one reason it
 * ends (the first that is given), and the peers it refuses.
 */
final class ServerLog {
    private static final Logger LOG = LoggerFactory.getLogger("varko.store.server");
    private static final AtomicBoolean ENDING = new AtomicBoolean();

    private ServerLog() {
    }

    static void started(String what) {
        LOG.info("started: {} (process {})", what, ProcessHandle.current().pid());
    }

    /** The reason the server ends; later ones (the shutdown that follows) are not logged. */
    static void stopping(String reason) {
        if (ENDING.compareAndSet(false, true)) {
            LOG.info("stopping: {}", reason);
        }
    }

    /** From the shutdown hook: a stop without a reason given first came from a signal. */
    static void shuttingDown() {
        stopping("a signal (SIGTERM, SIGINT or SIGHUP) or the end of the process");
    }

    static void stopped() {
        LOG.info("stopped");
    }

    static void refused(String peer) {
        LOG.warn("refused a connection from {}", peer);
    }

    static void error(String message, Throwable cause) {
        LOG.error(message, cause);
    }
}
