// What a user would script with mongosh instead of Varko: the same query on
// varko.cards and the same report lines.
//   BENCH_VERSION=... BENCH_COMMAND=cards|set|sets [BENCH_SET=CODE] mongosh --quiet URI peer.js
const cards = db.getSiblingDB('varko').cards;
const lines = [`\x1b[32mVarko ${process.env.BENCH_VERSION}\n\x1b[0m`];
const command = process.env.BENCH_COMMAND;
const batchSize = Number(process.env.BENCH_BATCH_SIZE || 1000);
const eur = (card) => Number(card.prices.eur).toFixed(2);

if (command === 'cards') {
  cards.find({}).sort({ collectornumber: 1 }).batchSize(batchSize).forEach((card) => {
    lines.push(`${card.name} (${card.set}) ${eur(card)}`);
  });
} else if (command === 'set') {
  let first = true;
  cards.find({ set: process.env.BENCH_SET }).sort({ collectornumber: 1 }).batchSize(batchSize).forEach((card) => {
    if (first) lines.push(card.setname);
    first = false;
    lines.push(`${card.varko_count}x ${card.collectornumber} ${card.name} ${eur(card)}`);
  });
} else if (command === 'sets') {
  const stage = {
    $group: {
      _id: '$setname',
      value: { $sum: { $multiply: ['$prices.eur', '$varko_count'] } },
      count: { $sum: { $multiply: [Double(1.0), '$varko_count'] } },
    },
  };
  cards.aggregate([stage], { maxTimeMS: 2000 }).forEach((group) => {
    lines.push(`* ${group._id} (${group.value.toFixed(2)} Eur) ${group.count.toFixed(0)}`);
  });
} else {
  throw new Error('BENCH_COMMAND must be cards, set or sets');
}
print(lines.join('\n'));
