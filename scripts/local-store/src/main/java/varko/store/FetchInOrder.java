package varko.store;

import de.bwaldvogel.mongo.backend.DefaultQueryMatcher;
import de.bwaldvogel.mongo.backend.Missing;
import de.bwaldvogel.mongo.backend.QueryMatcher;
import de.bwaldvogel.mongo.bson.Document;
import java.util.Iterator;
import java.util.List;
import java.util.NoSuchElementException;
import java.util.function.UnaryOperator;
import org.h2.mvstore.MVMap;

/**
 * The documents of a sorted find, read by key in the order found: the sort
 * held only each match's `_id` and sort keys. Each is read as the store holds
 * it when its batch is made, and left out if it no longer matches (changed or
 * removed since the sort), as a MongoDB cursor that yields may.
 */
final class FetchInOrder implements BatchCursor.Source {
    private static final String ID = "_id";

    private final MVMap<Object, Document> data;
    private final Iterator<Document> keys;
    private final Document query;
    private final UnaryOperator<Document> project;
    private final QueryMatcher matcher = new DefaultQueryMatcher();
    private Document next;

    /** `sorted` holds the `_id` of each document in the order to read them. */
    FetchInOrder(MVMap<Object, Document> data, List<Document> sorted, Document query,
                 UnaryOperator<Document> project) {
        this.data = data;
        this.keys = sorted.iterator();
        this.query = query;
        this.project = project;
    }

    @Override
    public boolean hasNext() {
        while (next == null && keys.hasNext()) {
            // The store's key of a document is its _id, Missing where it has none.
            Document document = data.get(Missing.ofNullable(keys.next().get(ID)));
            if (document != null && (query.isEmpty() || matcher.matches(document, query))) {
                next = project.apply(document);
            }
        }
        return next != null;
    }

    @Override
    public Document next() {
        if (!hasNext()) {
            throw new NoSuchElementException();
        }
        Document document = next;
        next = null;
        return document;
    }
}
