phone-home-client.js
