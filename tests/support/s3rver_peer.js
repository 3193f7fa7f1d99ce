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

const FilesystemStore = require(path.join(base, 'lib/stores/filesystem.js'));

// With a delimiter, the package walks only one folder level below the prefix, so
// a folder that holds only folders (logs/ACCOUNT/REGION/BUCKET/2024/...) is never
// reported as a common prefix. S3 reports it: group a full listing as S3 does,
// objects and common prefixes in key order sharing max-keys, and a marker that
// is a common prefix passing over every key under it.
const listObjects = FilesystemStore.prototype.listObjects;
FilesystemStore.prototype.listObjects = async function (bucket, options) {
  const { delimiter = '', prefix = '', startAfter = '', maxKeys = Infinity } = options;
  if (!delimiter) return listObjects.call(this, bucket, options);
  const all = await listObjects.call(this, bucket, { ...options, delimiter: '', maxKeys: Infinity });
  const objects = [];
  const commonPrefixes = [];
  let isTruncated = false;
  for (const object of all.objects) {
    if (startAfter.endsWith(delimiter) && object.key.startsWith(startAfter)) continue;
    const at = object.key.slice(prefix.length).indexOf(delimiter);
    const common = at === -1 ? null : object.key.slice(0, prefix.length + at + delimiter.length);
    if (common !== null && commonPrefixes[commonPrefixes.length - 1] === common) continue;
    if (objects.length + commonPrefixes.length >= maxKeys) {
      isTruncated = true;
      break;
    }
    if (common === null) objects.push(object);
    else commonPrefixes.push(common);
  }
  return { objects, commonPrefixes, isTruncated };
};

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
