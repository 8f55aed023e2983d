jquery.js
