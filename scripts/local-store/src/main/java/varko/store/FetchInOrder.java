package varko.store;

import de.bwaldvogel.mongo.backend.DefaultQueryMatcher;
import de.bwaldvogel.mongo.backend.Missing;
import de.bwaldvogel.mongo.backend.QueryMatcher;
import de.bwaldvogel.mongo.bson.Document;
import java.util.Iterator;
import java.util.List;
import java.util.function.UnaryOperator;
import org.h2.mvstore.MVMap;

/**
 * The documents of a sorted find, read by `_id` in the order sorted, each as
 * the store holds it then, and left out if it no longer matches.
 */
final class FetchInOrder extends BatchCursor.Source {
    private static final String ID = "_id";

    private final MVMap<Object, Document> data;
    private final Iterator<Document> keys;
    private final Document query;
    private final UnaryOperator<Document> project;
    private final QueryMatcher matcher = new DefaultQueryMatcher();

    /** `sorted` holds the `_id` of each document in the order to read them. */
    FetchInOrder(MVMap<Object, Document> data, List<Document> sorted, Document query,
                 UnaryOperator<Document> project) {
        this.data = data;
        this.keys = sorted.iterator();
        this.query = query;
        this.project = project;
    }

    @Override
    protected Document advance() {
        while (keys.hasNext()) {
            // The store's key of a document is its _id, Missing where it has none.
            Document document = data.get(Missing.ofNullable(keys.next().get(ID)));
            if (document != null && (query.isEmpty() || matcher.matches(document, query))) {
                return project.apply(document);
            }
        }
        return null;
    }
}
