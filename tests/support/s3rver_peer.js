// Starts the local S3 test server (@20minutes/s3rver, which checks SigV4
// signatures) on 127.0.0.1 with a port of the system's choosing, after filling
// it from a seed list. Prints "listening 127.0.0.1:PORT" once it serves.
//
//   node s3rver_peer.js DATA_DIR [SEED_FILE]
//   env: S3_ACCESS_KEY, S3_SECRET_KEY (the only key pair accepted)
//
// SEED_FILE lines, tab-separated: "BUCKET" creates a bucket, "BUCKET<TAB>KEY<TAB>FILE"
// also stores FILE's bytes under KEY.
//
// The package ships no working command line and its built-in S3RVER/S3RVER key
// pair would accept anyone, so this launcher revokes it and sets the test's pair.
'use strict';
const fs = require('fs');
const path = require('path');

const [dataDir, seedFile] = process.argv.slice(2);
const accessKey = process.env.S3_ACCESS_KEY;
const secretKey = process.env.S3_SECRET_KEY;
if (!dataDir || !accessKey || !secretKey) {
  console.error('usage: S3_ACCESS_KEY=.. S3_SECRET_KEY=.. node s3rver_peer.js DATA_DIR [SEED_FILE]');
  process.exit(2);
}
const base = path.dirname(require.resolve('@20minutes/s3rver/package.json'));
const S3rver = require(path.join(base, 'lib/s3rver.js'));
const Account = require(path.join(base, 'lib/models/account.js'));
const S3Object = require(path.join(base, 'lib/models/object.js'));

Account.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
Account.DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);

async function main() {
  const server = new S3rver({ address: '127.0.0.1', port: 0, directory: dataDir, vhostBuckets: false, silent: true });
  const buckets = new Set();
  if (seedFile) {
    for (const line of fs.readFileSync(seedFile, 'utf8').split('\n')) {
      if (!line) continue;
      const [bucket, key, file] = line.split('\t');
      if (!buckets.has(bucket)) {
        await server.store.putBucket(bucket);
        buckets.add(bucket);
      }
      if (key === undefined) continue;
      const content = fs.readFileSync(file);
      await server.store.putObject(new S3Object(bucket, key, content,
        { 'content-type': 'application/octet-stream', 'content-length': String(content.length) }));
    }
  }
  const { address, port } = await server.run();
  process.stdout.write(`listening ${address}:${port}\n`);
  const stop = () => server.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  console.error('s3rver_peer:', err && err.stack ? err.stack : err);
  process.exit(1);
});
