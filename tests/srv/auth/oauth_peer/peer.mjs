// An independent OAuth 2 / OpenID Connect server (oauth2-mock-server) set up
// with the endpoint paths of our service, over HTTPS. Prints "PORT=<n>" once
// it listens and stops when its standard input closes.
//   node peer.mjs --cert C --key K --sub GUID --email ADDRESS
import { OAuth2Server, Events } from 'oauth2-mock-server';

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const sub = arg('--sub');
const email = arg('--email');

const server = new OAuth2Server(arg('--key'), arg('--cert'), {
  endpoints: { authorize: '/oauth2/auth', token: '/oauth2/token' },
});
await server.issuer.keys.generate('RS256');
// A GET on the token endpoint is refused as a method, as real servers do.
server.service.requestHandler.get('/oauth2/token', (req, res) => res.status(405).end());
await server.start(0, '127.0.0.1');
const port = server.address().port;
server.issuer.url = `https://oauth.localhost:${port}`;
server.service.on(Events.BeforeTokenSigning, (token) => {
  token.payload.sub = sub;
  if (token.payload.aud !== undefined) token.payload.email = email;
});
console.log(`PORT=${port}`);
process.stdin.on('end', () => server.stop().then(() => process.exit(0)));
process.stdin.resume();
