import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import java.io.InputStream;
import java.net.InetSocketAddress;

/**
 * Runs a MongoDB-compatible server (mongo-java-server) on 127.0.0.1 for the
 * tests and for local runs.
 *
 * Usage: MongoServerLauncher [--port N] [--h2 FILE] [--watch-stdin]
 *
 * --port N       port to bind (default 0: any free port)
 * --h2 FILE      keep the data in an H2 file instead of memory
 * --watch-stdin  stop when standard input reaches end of file, so the server
 *                never outlives the process that started it
 *
 * Prints "mongodb://127.0.0.1:PORT/" on standard output once it accepts
 * connections; stops cleanly on SIGTERM/SIGINT.
 */
public final class MongoServerLauncher {
    public static void main(String[] args) throws Exception {
        int port = 0;
        String h2File = null;
        boolean watchStdin = false;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--port" -> port = Integer.parseInt(args[++i]);
                case "--h2" -> h2File = args[++i];
                case "--watch-stdin" -> watchStdin = true;
                default -> {
                    System.err.println("unknown argument: " + args[i]);
                    System.exit(2);
                }
            }
        }

        MongoBackend backend = h2File != null ? new H2Backend(h2File) : new MemoryBackend();
        MongoServer server = new MongoServer(backend);
        server.bind("127.0.0.1", port);
        // shutdown() also closes the backend, which flushes the H2 file.
        Runtime.getRuntime().addShutdownHook(new Thread(server::shutdown));

        InetSocketAddress address = server.getLocalAddress();
        System.out.println("mongodb://127.0.0.1:" + address.getPort() + "/");
        System.out.flush();

        if (watchStdin) {
            InputStream in = System.in;
            byte[] buffer = new byte[256];
            while (in.read(buffer) >= 0) {
                // Input is ignored; only its end matters.
            }
            System.exit(0);
        }
        Thread.currentThread().join();
    }
}
